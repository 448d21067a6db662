// The host's connection to the port: a socket that hangs up between yamux
// frames, a hashicorp yamux client session on it, and grpc-go over its
// streams.
package main

import (
	"context"
	"net"
	"os"
	"sync"
	"time"

	"github.com/golang/protobuf/proto"
	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
)

// frameConn is the host's socket. It follows the yamux frames written to it
// so that a hang-up falls between frames: a host that hangs up inside a
// frame makes balsard log "rpc serve error: unexpected EOF", which is right
// but not what these rounds are about.
type frameConn struct {
	*net.UnixConn
	mu       sync.Mutex // guards the fields below and orders writes with the hang-up
	header   []byte     // bytes of a frame header written so far
	bodyLeft uint32     // bytes of a Data body still to be written
	closed   bool
}

func (c *frameConn) Write(b []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.closed {
		return 0, net.ErrClosed
	}
	n, err := c.UnixConn.Write(b)
	for rest := b[:n]; len(rest) > 0; {
		if c.bodyLeft > 0 {
			k := uint32(len(rest))
			if k > c.bodyLeft {
				k = c.bodyLeft
			}
			c.bodyLeft -= k
			rest = rest[k:]
			continue
		}
		k := 12 - len(c.header)
		if k > len(rest) {
			k = len(rest)
		}
		c.header = append(c.header, rest[:k]...)
		rest = rest[k:]
		if len(c.header) == 12 {
			if c.header[1] == 0 { // Data
				c.bodyLeft = uint32(c.header[8])<<24 | uint32(c.header[9])<<16 | uint32(c.header[10])<<8 | uint32(c.header[11])
			}
			c.header = c.header[:0]
		}
	}
	return n, err
}

// hangUp closes the socket between two frames (waiting at most 2 s for the
// end of one being written).
func (c *frameConn) hangUp() {
	deadline := time.Now().Add(2 * time.Second)
	c.mu.Lock()
	for (len(c.header) > 0 || c.bodyLeft > 0) && time.Now().Before(deadline) {
		c.mu.Unlock()
		time.Sleep(time.Millisecond) // the writer finishes its frame
		c.mu.Lock()
	}
	c.closed = true
	c.UnixConn.CloseWrite()
	c.UnixConn.Close()
	c.mu.Unlock()
}

// host is one connection of the host to the port: a yamux client session
// and a gRPC client whose connections are its streams.
type host struct {
	conn *frameConn
	sess *yamux.Session
	cc   *grpc.ClientConn
}

func connect() (*host, error) {
	uc, err := net.DialUnix("unix", nil, &net.UnixAddr{Name: socketPath, Net: "unix"})
	if err != nil {
		return nil, err
	}
	c := &frameConn{UnixConn: uc}
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = os.Stdout
	sess, err := yamux.Client(c, cfg)
	if err != nil {
		c.Close()
		return nil, err
	}
	dial := func(ctx context.Context, _ string) (net.Conn, error) { return sess.Open() }
	// Not blocking: the first call goes out as soon as the connection is up.
	// Fixed windows turn grpc-go's bandwidth probe off: it sends a PING on
	// received data, whose answer can come after this host hung up and then
	// reaches the next host like the answer to a call left in flight (see
	// step4), which the rounds leave in flight on purpose, and only there.
	cc, err := grpc.Dial("yamux", grpc.WithInsecure(), grpc.WithContextDialer(dial),
		grpc.WithInitialWindowSize(1<<20), grpc.WithInitialConnWindowSize(1<<20))
	if err != nil {
		sess.Close()
		return nil, err
	}
	return &host{conn: c, sess: sess, cc: cc}, nil
}

// hangUp ends the connection abruptly, as a host process that exits does.
func (h *host) hangUp() {
	h.conn.hangUp()
	h.sess.Close()
	h.cc.Close()
}

func (h *host) call(limit time.Duration, method string, req, resp proto.Message) error {
	ctx, cancel := context.WithTimeout(context.Background(), limit)
	defer cancel()
	return h.cc.Invoke(ctx, "/v1.IPVSService/"+method, req, resp)
}
