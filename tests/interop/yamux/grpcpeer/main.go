// grpcpeer: a grpc-go client whose connections are streams of a hashicorp
// yamux client session over the socket inherited as descriptor 3, the way a
// host reaches balsard through the serial port. Calls /test.Echo/Echo
// (raw bytes, no protobuf) on several connections at once and checks the
// answers and one routing error. Prints "ok" and exits 0 when all held.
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

	const conns, calls = 4, 50
	var wg sync.WaitGroup
	errs := make(chan error, conns*calls+1)
	for i := 0; i < conns; i++ {
		cc, err := yamuxgrpc.Dial(ctx, session, "yamux")
		if err != nil {
			fail("dial %d: %v", i, err)
		}
		defer cc.Close()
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
	session.Close()
	fmt.Println("ok")
}
