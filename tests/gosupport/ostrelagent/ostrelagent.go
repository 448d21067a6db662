// Package ostrelagent starts the agent program on a Unix socket and calls it
// with the containerd ttrpc client, for the end-to-end checks and the
// throughput benchmark.
package ostrelagent

import (
	"context"
	"fmt"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"time"

	"github.com/containerd/ttrpc"
)

const service = "oam.AgentService"

// Agent is a running agent process and one client connection to it.
type Agent struct {
	cmd    *exec.Cmd
	client *ttrpc.Client
}

// Start runs `binary unix://DIR/agent.sock` and connects to it, waiting up
// to 30 s for the socket to accept. The agent's output goes to standard error.
func Start(binary, dir string) (*Agent, error) {
	sock := filepath.Join(dir, "agent.sock")
	cmd := exec.Command(binary, "unix://"+sock)
	cmd.Stdout = os.Stderr
	cmd.Stderr = os.Stderr
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	deadline := time.Now().Add(30 * time.Second)
	for {
		conn, err := net.Dial("unix", sock)
		if err == nil {
			return &Agent{cmd: cmd, client: ttrpc.NewClient(conn)}, nil
		}
		if time.Now().After(deadline) {
			cmd.Process.Kill()
			cmd.Wait()
			return nil, fmt.Errorf("agent socket never accepted: %v", err)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// Stop closes the connection and kills the agent.
func (a *Agent) Stop() {
	a.client.Close()
	a.cmd.Process.Kill()
	a.cmd.Wait()
}

// Call makes one call of oam.AgentService, bounded by two minutes.
func (a *Agent) Call(method string, req, resp interface{}) error {
	ctx, cancel := context.WithTimeout(context.Background(), 120*time.Second)
	defer cancel()
	return a.client.Call(ctx, service, method, req, resp)
}

// RunInTempDir starts binary in a fresh directory under base (named after
// prefix), runs fn with the agent and that directory, then stops the agent
// and removes the directory. It returns fn's exit status, or 1 when the
// directory or the agent could not be set up (the reason on standard error).
func RunInTempDir(binary, base, prefix string, fn func(a *Agent, dir string) int) int {
	dir, err := os.MkdirTemp(base, prefix)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer os.RemoveAll(dir)
	a, err := Start(binary, dir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer a.Stop()
	return fn(a, dir)
}
