// ops_e2e drives the agent's file and command operations through a running
// agent with the containerd ttrpc client, over a Unix socket.
//
//	ops_e2e check AGENT_BINARY BASEDIR VERSION   end-to-end checks; exit 1 on failure
//	ops_e2e bench AGENT_BINARY BASEDIR MIB       copy and read back MIB MiB, against dd
//
// Everything happens in a new directory under BASEDIR, removed at the end.
// AGENT_BINARY is started as `AGENT_BINARY unix://DIR/agent.sock` and killed
// at the end.
package main

import (
	"context"
	"fmt"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"time"

	"github.com/containerd/ttrpc"
)

const service = "oam.AgentService"

type agent struct {
	cmd    *exec.Cmd
	conn   net.Conn
	client *ttrpc.Client
}

// startAgent runs the agent on a socket in dir and connects to it, waiting
// up to 30 s for the socket to accept.
func startAgent(binary, dir string) (*agent, error) {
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
			return &agent{cmd: cmd, conn: conn, client: ttrpc.NewClient(conn)}, nil
		}
		if time.Now().After(deadline) {
			cmd.Process.Kill()
			cmd.Wait()
			return nil, fmt.Errorf("agent socket never accepted: %v", err)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func (a *agent) stop() {
	a.client.Close()
	a.cmd.Process.Kill()
	a.cmd.Wait()
}

func (a *agent) call(method string, req, resp interface{}) error {
	ctx, cancel := context.WithTimeout(context.Background(), 120*time.Second)
	defer cancel()
	return a.client.Call(ctx, service, method, req, resp)
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: ops_e2e check|bench AGENT_BINARY BASEDIR VERSION|MIB")
		os.Exit(2)
	}
	os.Exit(run(os.Args[1], os.Args[2], os.Args[3], os.Args[4]))
}

func run(mode, binary, base, extra string) int {
	dir, err := os.MkdirTemp(base, "ops-e2e-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer os.RemoveAll(dir)
	a, err := startAgent(binary, dir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer a.stop()
	code := 2
	switch mode {
	case "check":
		code = runChecks(a, dir, extra)
	case "bench":
		mib, _ := strconv.Atoi(extra)
		code = runBench(a, dir, mib)
	}
	return code
}
