// ops_bench copies and reads back a file through the agent program with the
// containerd ttrpc client, over a Unix socket, against dd. Figures only.
//
//	ops_bench AGENT_BINARY BASEDIR MIB      e.g. ops_bench ostrel_at /dev/shm 256
//
// Everything happens in a new directory under BASEDIR, removed at the end.
package main

import (
	"fmt"
	"os"
	"strconv"

	"opsbench/ostrelagent"
)

func main() {
	mib, err := strconv.Atoi(os.Args[len(os.Args)-1])
	if len(os.Args) != 4 || err != nil || mib <= 0 {
		fmt.Fprintln(os.Stderr, "usage: ops_bench AGENT_BINARY BASEDIR MIB")
		os.Exit(2)
	}
	os.Exit(run(os.Args[1], os.Args[2], mib))
}

func run(binary, base string, mib int) int {
	return ostrelagent.RunInTempDir(binary, base, "ops-bench-", func(a *ostrelagent.Agent, dir string) int {
		return runBench(a, dir, mib)
	})
}
