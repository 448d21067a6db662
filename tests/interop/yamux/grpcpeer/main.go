// grpcpeer: a grpc-go client whose connections are streams of a hashicorp
// yamux client session over the socket inherited as descriptor 3, the way a
// host reaches balsard through the serial port. Calls /test.Echo/Echo
// (raw bytes, no protobuf) on several connections at once and checks the
// answers and one routing error. Prints "ok" and exits 0 when all held,
// after closing its connections and then its session in order.
//
//	grpcpeer burst
//	    Instead: 32 goroutines each open a stream at the same moment (their
//	    SYNs may reach the server in any order), put a gRPC connection on it
//	    and make one call, "call <i>", whose answer must be its request.
package main

import (
	"bytes"
	"context"
	"fmt"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"
	"grpcpeer/yamuxgrpc"
)

var fail = yamuxgrpc.Fail

func main() {
	c, err := net.FileConn(os.NewFile(3, "socket"))
	if err != nil {
		fail("file conn: %v", err)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	session, err := yamux.Client(c, cfg)
	if err != nil {
		fail("yamux: %v", err)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	if len(os.Args) > 1 && os.Args[1] == "burst" {
		burst(ctx, session)
		fmt.Println("ok")
		return
	}

	const conns, calls = 4, 50
	var wg sync.WaitGroup
	errs := make(chan error, conns*calls+1)
	var ccs []*grpc.ClientConn
	for i := 0; i < conns; i++ {
		cc, err := yamuxgrpc.Dial(ctx, session, "yamux")
		if err != nil {
			fail("dial %d: %v", i, err)
		}
		ccs = append(ccs, cc)
		for j := 0; j < calls; j++ {
			wg.Add(1)
			go func(i, j int) {
				defer wg.Done()
				req := bytes.Repeat([]byte{byte(i), byte(j)}, 1000*(j%7)+1)
				var resp []byte
				if err := cc.Invoke(ctx, "/test.Echo/Echo", &req, &resp); err != nil {
					errs <- fmt.Errorf("call %d/%d: %v", i, j, err)
					return
				}
				if !bytes.Equal(req, resp) {
					errs <- fmt.Errorf("call %d/%d: answer differs", i, j)
				}
			}(i, j)
		}
		if i == 0 {
			var resp []byte
			req := []byte{}
			err := cc.Invoke(ctx, "/test.Missing/Call", &req, &resp)
			if s, _ := status.FromError(err); s.Code() != codes.Unimplemented || s.Message() != "unknown service test.Missing" {
				errs <- fmt.Errorf("missing service: %v", err)
			}
		}
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	closeOrderly(session, ccs)
	fmt.Println("ok")
}

func burst(ctx context.Context, session *yamux.Session) {
	const n = 32
	start := make(chan struct{})
	var wg sync.WaitGroup
	errs := make(chan error, n)
	ccs := make([]*grpc.ClientConn, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			<-start
			stream, err := session.Open()
			if err != nil {
				errs <- fmt.Errorf("open %d: %v", i, err)
				return
			}
			cc, err := yamuxgrpc.DialStream(ctx, stream, "yamux")
			if err != nil {
				errs <- fmt.Errorf("dial %d: %v", i, err)
				return
			}
			ccs[i] = cc
			req := []byte(fmt.Sprintf("call %d", i))
			var resp []byte
			if err := cc.Invoke(ctx, "/test.Echo/Echo", &req, &resp); err != nil {
				errs <- fmt.Errorf("call %d: %v", i, err)
			} else if !bytes.Equal(req, resp) {
				errs <- fmt.Errorf("call %d: answer %q", i, resp)
			}
		}(i)
	}
	close(start)
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	closeOrderly(session, ccs)
}

// closeOrderly ends the gRPC connections, waits until each of their streams
// is closed in both directions, and only then closes the session. The
// session's Close shuts the socket without waiting for its sender, which may
// be between the header and the body of a Data frame (grpc-go still writes
// window updates and pings on open connections); the server would then see
// the peer vanish inside a frame. Once no stream is left, no Data frame can
// be on its way.
func closeOrderly(session *yamux.Session, ccs []*grpc.ClientConn) {
	for _, cc := range ccs {
		if cc != nil {
			cc.Close()
		}
	}
	deadline := time.Now().Add(30 * time.Second)
	for session.NumStreams() > 0 {
		if time.Now().After(deadline) {
			fail("%d streams still open after closing the connections", session.NumStreams())
		}
		time.Sleep(time.Millisecond) // hashicorp yamux has no notification for this
	}
	session.Close()
}
