// resthost: a host that calls and then rests, for rest.sh. Over the serial
// port's Unix socket it opens one hashicorp yamux client session (keep-alive
// off, so nothing wakes the guest while it rests), makes -conns gRPC
// connections, one yamux stream each, calls GetServiceList once on each,
// prints "resting" and keeps everything open and idle for -hold, then exits.
// A measurement driver: it asserts nothing but that the calls succeeded.
package main

import (
	"context"
	"flag"
	"fmt"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"

	ipvsv1 "resthost/ipvsv1"
)

var (
	socketPath = flag.String("socket", "", "host end of the serial port (Unix socket)")
	conns      = flag.Int("conns", 1, "gRPC connections, one yamux stream each")
	callers    = flag.Int("callers", 16, "connections made and called at once")
	hold       = flag.Duration("hold", 30*time.Second, "how long to rest with everything open")
)

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "resthost: "+format+"\n", a...)
	os.Exit(1)
}

func main() {
	flag.Parse()
	uc, err := net.Dial("unix", *socketPath)
	if err != nil {
		fail("%v", err)
	}
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = os.Stderr
	sess, err := yamux.Client(uc, cfg)
	if err != nil {
		fail("yamux: %v", err)
	}
	dial := func(ctx context.Context, _ string) (net.Conn, error) { return sess.Open() }
	ccs := make([]*grpc.ClientConn, *conns)
	var wg sync.WaitGroup
	next := make(chan int)
	errs := make(chan error, *conns)
	for w := 0; w < *callers; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := range next {
				// Fixed windows: no bandwidth-probe PINGs while resting.
				cc, err := grpc.Dial("yamux", grpc.WithInsecure(), grpc.WithContextDialer(dial),
					grpc.WithInitialWindowSize(1<<20), grpc.WithInitialConnWindowSize(1<<20))
				if err != nil {
					errs <- err
					continue
				}
				ccs[i] = cc
				ctx, cancel := context.WithTimeout(context.Background(), 120*time.Second)
				var resp ipvsv1.GetServiceListResponse
				if err := cc.Invoke(ctx, "/v1.IPVSService/GetServiceList", &ipvsv1.GetServiceListRequest{}, &resp); err != nil {
					errs <- fmt.Errorf("connection %d: %v", i, err)
				}
				cancel()
			}
		}()
	}
	t0 := time.Now()
	for i := 0; i < *conns; i++ {
		next <- i
	}
	close(next)
	wg.Wait()
	close(errs)
	failed := 0
	for err := range errs {
		if failed < 5 {
			fmt.Fprintf(os.Stderr, "resthost: %v\n", err)
		}
		failed++
	}
	if failed > 0 {
		fail("%d of %d connections failed", failed, *conns)
	}
	fmt.Printf("resting: %d connections, one call each, in %.1f s; %d yamux streams open\n",
		*conns, time.Since(t0).Seconds(), sess.NumStreams())
	time.Sleep(*hold)
	fmt.Printf("done: %d yamux streams open\n", sess.NumStreams())
}
