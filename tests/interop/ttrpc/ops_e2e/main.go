// ops_e2e drives the agent's file and command operations through the agent
// program with the containerd ttrpc client, over a Unix socket, and checks
// the answers. Exits 1 when a check failed.
//
//	ops_e2e AGENT_BINARY BASEDIR VERSION
//
// Everything happens in a new directory under BASEDIR, removed at the end.
// AGENT_BINARY is started as `AGENT_BINARY unix://DIR/agent.sock` and killed
// at the end.
package main

import (
	"fmt"
	"os"

	"opse2e/ostrelagent"
)

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: ops_e2e AGENT_BINARY BASEDIR VERSION")
		os.Exit(2)
	}
	os.Exit(run(os.Args[1], os.Args[2], os.Args[3]))
}

func run(binary, base, version string) int {
	return ostrelagent.RunInTempDir(binary, base, "ops-e2e-", func(a *ostrelagent.Agent, dir string) int {
		return runChecks(a, dir, version)
	})
}
