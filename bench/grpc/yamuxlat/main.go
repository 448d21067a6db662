// yamuxlat: unary gRPC latency over yamux over a Unix socket, measured by
// one grpc-go client against several servers.
//
//	yamuxlat server PATH
//	    A grpc-go server with no service registered behind a hashicorp yamux
//	    server session, on a Unix socket listener at PATH (one session per
//	    accepted connection). Every call answers UNIMPLEMENTED.
//	yamuxlat client [-n CALLS] [-rounds R] [-warmup W] [-method M] NAME=PATH...
//	    Per target: dials PATH, runs a hashicorp yamux client session over it
//	    and a grpc-go connection over one of its streams. After W warm-up
//	    calls per target, runs R rounds; each round makes CALLS sequential
//	    calls to every target in turn (the order alternates between rounds,
//	    so a disturbance of the machine hits all targets alike). Each call
//	    must fail with UNIMPLEMENTED, so only the stacks are compared.
//	    Prints p50/p99 per round and target, then over all rounds.
package main

import (
	"context"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"
	"yamuxlat/yamuxgrpc"
)

var fail = yamuxgrpc.Fail

func yamuxConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	// As balsard's session: no keep-alive pings in the way of the calls.
	cfg.EnableKeepAlive = false
	cfg.LogOutput = io.Discard
	return cfg
}

func serve(path string) {
	lis, err := net.Listen("unix", path)
	if err != nil {
		fail("listen: %v", err)
	}
	srv := grpc.NewServer() // no service: every method is UNIMPLEMENTED
	for {
		c, err := lis.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		session, err := yamux.Server(c, yamuxConfig())
		if err != nil {
			fail("yamux: %v", err)
		}
		go srv.Serve(session)
	}
}

type target struct {
	name string
	cc   *grpc.ClientConn
	ns   []float64 // every measured call, all rounds
}

func dial(name, path string) *target {
	var c net.Conn
	var err error
	// The server may still be starting.
	for deadline := time.Now().Add(10 * time.Second); ; time.Sleep(20 * time.Millisecond) {
		if c, err = net.Dial("unix", path); err == nil || time.Now().After(deadline) {
			break
		}
	}
	if err != nil {
		fail("dial %s: %v", name, err)
	}
	session, err := yamux.Client(c, yamuxConfig())
	if err != nil {
		fail("yamux %s: %v", name, err)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	cc, err := yamuxgrpc.Dial(ctx, session, name)
	if err != nil {
		fail("grpc dial %s: %v", name, err)
	}
	return &target{name: name, cc: cc}
}

// Makes n sequential calls; returns each one's time in nanoseconds.
func (t *target) calls(method string, n int) []float64 {
	ns := make([]float64, 0, n)
	req := []byte{}
	for i := 0; i < n; i++ {
		var resp []byte
		start := time.Now()
		err := t.cc.Invoke(context.Background(), method, &req, &resp)
		d := time.Since(start)
		if s, _ := status.FromError(err); s.Code() != codes.Unimplemented {
			fail("%s: %s: want UNIMPLEMENTED, got %v", t.name, method, err)
		}
		ns = append(ns, float64(d.Nanoseconds()))
	}
	return ns
}

// Makes n calls from p goroutines sharing the one connection; returns each
// call's time in nanoseconds and the wall time of the whole batch.
func (t *target) parallelCalls(method string, n, p int) ([]float64, time.Duration) {
	per := n / p
	results := make([][]float64, p)
	var wg sync.WaitGroup
	start := time.Now()
	for g := 0; g < p; g++ {
		wg.Add(1)
		go func(g int) {
			defer wg.Done()
			results[g] = t.calls(method, per)
		}(g)
	}
	wg.Wait()
	wall := time.Since(start)
	var ns []float64
	for _, r := range results {
		ns = append(ns, r...)
	}
	return ns, wall
}

func percentile(v []float64, p float64) float64 {
	s := append([]float64(nil), v...)
	sort.Float64s(s)
	i := int(p * float64(len(s)))
	if i >= len(s) {
		i = len(s) - 1
	}
	return s[i]
}

func client(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	n := fs.Int("n", 2000, "sequential calls per target and round")
	rounds := fs.Int("rounds", 5, "rounds")
	warmup := fs.Int("warmup", 500, "warm-up calls per target")
	method := fs.String("method", "/v1.IPVSService/GetServiceList", "full method name")
	parallel := fs.Int("parallel", 1, "concurrent callers on the one connection per target")
	fs.Parse(args)
	var targets []*target
	for _, a := range fs.Args() {
		kv := strings.SplitN(a, "=", 2)
		if len(kv) != 2 {
			fail("target %q: want NAME=PATH", a)
		}
		targets = append(targets, dial(kv[0], kv[1]))
	}
	if len(targets) == 0 {
		fail("no target")
	}
	for _, t := range targets {
		if err := t.cc.Invoke(context.Background(), *method, &[]byte{}, &[]byte{}); err != nil {
			fmt.Printf("%-8s answers: %v\n", t.name, err)
		}
		t.calls(*method, *warmup)
	}
	if *parallel > 1 {
		fmt.Printf("%d calls of %s from %d concurrent callers on one connection, per target and round\n", *n, *method,
			*parallel)
	} else {
		fmt.Printf("%d sequential calls of %s per target and round (us)\n", *n, *method)
	}
	var ratios []float64 // first target's p50 over the second's, per round
	for r := 0; r < *rounds; r++ {
		fmt.Printf("round %2d:", r+1)
		p50 := map[*target]float64{}
		for k := range targets {
			t := targets[k]
			if r%2 == 1 {
				t = targets[len(targets)-1-k]
			}
			var ns []float64
			if *parallel > 1 {
				var wall time.Duration
				ns, wall = t.parallelCalls(*method, *n, *parallel)
				fmt.Printf("  %s %7.0f calls/s", t.name, float64(len(ns))/wall.Seconds())
			}
			if *parallel <= 1 {
				ns = t.calls(*method, *n)
			}
			t.ns = append(t.ns, ns...)
			p50[t] = percentile(ns, 0.5)
			fmt.Printf("  %s p50 %6.1f p99 %6.1f", t.name, p50[t]/1e3, percentile(ns, 0.99)/1e3)
		}
		fmt.Println()
		if len(targets) == 2 {
			ratios = append(ratios, p50[targets[0]]/p50[targets[1]])
		}
	}
	for _, t := range targets {
		fmt.Printf("all rounds: %-8s p50 %6.1f us  p99 %6.1f us  (%d calls)\n", t.name, percentile(t.ns, 0.5)/1e3,
			percentile(t.ns, 0.99)/1e3, len(t.ns))
	}
	if len(targets) == 2 {
		// The per-round ratios compare calls made close together in time,
		// so a busy spell of the machine skews them less than the totals.
		fmt.Printf("p50 ratio %s/%s: %.2f over all calls, per round min %.2f median %.2f max %.2f\n",
			targets[0].name, targets[1].name, percentile(targets[0].ns, 0.5)/percentile(targets[1].ns, 0.5),
			percentile(ratios, 0), percentile(ratios, 0.5), percentile(ratios, 1))
	}
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: yamuxlat server PATH | yamuxlat client [flags] NAME=PATH...")
	}
	switch os.Args[1] {
	case "server":
		if len(os.Args) != 3 {
			fail("usage: yamuxlat server PATH")
		}
		serve(os.Args[2])
	case "client":
		client(os.Args[2:])
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
