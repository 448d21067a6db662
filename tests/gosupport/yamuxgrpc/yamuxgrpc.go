// Package yamuxgrpc: grpc-go client connections carried by the streams of a
// hashicorp yamux client session, the way a host reaches balsard through the
// serial port, for the Go test peers and benchmark drivers. Calls carry raw
// bytes (RawCodec), so no message types are needed.
package yamuxgrpc

import (
	"context"
	"fmt"
	"net"
	"os"
	"path/filepath"

	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
)

// RawCodec sends a *[]byte request as it is and fills a *[]byte answer. It
// is named "proto" so that servers take the calls as ordinary ones.
type RawCodec struct{}

func (RawCodec) Marshal(v interface{}) ([]byte, error) { return *(v.(*[]byte)), nil }
func (RawCodec) Unmarshal(data []byte, v interface{}) error {
	*(v.(*[]byte)) = append([]byte(nil), data...)
	return nil
}
func (RawCodec) Name() string { return "proto" }

// Dial opens a gRPC connection to target whose transport is a new stream of
// session, and waits (within ctx) until it is ready. Calls use RawCodec.
func Dial(ctx context.Context, session *yamux.Session, target string) (*grpc.ClientConn, error) {
	return grpc.DialContext(ctx, target, grpc.WithInsecure(), grpc.WithBlock(),
		grpc.WithContextDialer(func(context.Context, string) (net.Conn, error) { return session.Open() }),
		grpc.WithDefaultCallOptions(grpc.ForceCodec(RawCodec{})))
}

// DialStream opens a gRPC connection to target over stream, an already
// opened stream of a session, and waits (within ctx) until it is ready. The
// stream carries this one connection: a second dial fails. Calls use
// RawCodec.
func DialStream(ctx context.Context, stream net.Conn, target string) (*grpc.ClientConn, error) {
	ch := make(chan net.Conn, 1)
	ch <- stream
	return grpc.DialContext(ctx, target, grpc.WithInsecure(), grpc.WithBlock(),
		grpc.WithContextDialer(func(context.Context, string) (net.Conn, error) {
			select {
			case c := <-ch:
				return c, nil
			default:
				return nil, fmt.Errorf("stream already used")
			}
		}),
		grpc.WithDefaultCallOptions(grpc.ForceCodec(RawCodec{})))
}

// Fail prints "<program>: <message>" on standard error and exits 1.
func Fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, filepath.Base(os.Args[0])+": "+format+"\n", args...)
	os.Exit(1)
}
