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
	// cut, when set, hangs up inside the next large Data frame written
	// (cutAfterHeader or cutMidBody), as a host that dies while writing.
	cut    int
	cutNow chan struct{} // closed once that hang-up happened
	// What the guest sent, followed frame by frame (the reader's own).
	got guestFrames
}

const (
	cutAfterHeader = 1 // right after the frame's header
	cutMidBody     = 2 // half-way through its body
	cutMinBody     = 4096
)

// guestFrames follows the frames the guest sends. A new host's first frame
// from the guest must be the ACK of its stream 1; anything before it, or a
// second such ACK, was written by the guest for the previous host (stale).
type guestFrames struct {
	header   []byte
	bodyLeft uint32
	frames   int
	acks     int
	stale    bool
}

func (g *guestFrames) add(b []byte) {
	for len(b) > 0 {
		if g.bodyLeft > 0 {
			k := uint32(len(b))
			if k > g.bodyLeft {
				k = g.bodyLeft
			}
			g.bodyLeft -= k
			b = b[k:]
			continue
		}
		k := 12 - len(g.header)
		if k > len(b) {
			k = len(b)
		}
		g.header = append(g.header, b[:k]...)
		b = b[k:]
		if len(g.header) < 12 {
			return
		}
		h := g.header
		g.header = g.header[:0]
		id := uint32(h[4])<<24 | uint32(h[5])<<16 | uint32(h[6])<<8 | uint32(h[7])
		ack1 := h[0] == 0 && h[1] <= 1 && h[3]&2 != 0 && id == 1
		if ack1 {
			g.acks++
		}
		if (g.frames == 0 && !ack1) || (ack1 && g.acks > 1) || h[0] != 0 {
			g.stale = true
		}
		g.frames++
		if h[1] == 0 {
			g.bodyLeft = uint32(h[8])<<24 | uint32(h[9])<<16 | uint32(h[10])<<8 | uint32(h[11])
		}
	}
}

func (c *frameConn) Read(b []byte) (int, error) {
	n, err := c.UnixConn.Read(b)
	c.got.add(b[:n]) // only the session's one reader calls Read
	return n, err
}

// sawStale: the guest sent this host bytes meant for the host before it.
// Only after the session's reader has stopped (the host hung up).
func (c *frameConn) sawStale() bool { return c.got.stale }

// cutPoint: how many bytes of b to write before a planned hang-up, or -1.
func (c *frameConn) cutPoint(b []byte) int {
	if c.cut == 0 {
		return -1
	}
	header, bodyLeft := append([]byte(nil), c.header...), c.bodyLeft
	for i := 0; i < len(b); {
		if bodyLeft > 0 {
			if c.cut == cutMidBody && bodyLeft >= cutMinBody {
				return i + int(bodyLeft/2)
			}
			k := uint32(len(b) - i)
			if k > bodyLeft {
				k = bodyLeft
			}
			bodyLeft -= k
			i += int(k)
			continue
		}
		header = append(header, b[i])
		i++
		if len(header) == 12 {
			if header[1] == 0 {
				bodyLeft = uint32(header[8])<<24 | uint32(header[9])<<16 | uint32(header[10])<<8 | uint32(header[11])
				if c.cut == cutAfterHeader && bodyLeft >= cutMinBody {
					return i
				}
			}
			header = header[:0]
		}
	}
	return -1
}

func (c *frameConn) Write(b []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.closed {
		return 0, net.ErrClosed
	}
	if k := c.cutPoint(b); k >= 0 && k <= len(b) {
		c.UnixConn.Write(b[:k])
		c.closed = true
		c.UnixConn.CloseWrite()
		c.UnixConn.Close()
		close(c.cutNow)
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

// hangUpInside arms a hang-up inside the next large Data frame (cut) and
// waits at most limit for it; then it hangs up anyway.
func (c *frameConn) hangUpInside(cut int, limit time.Duration) {
	c.mu.Lock()
	c.cut = cut
	c.mu.Unlock()
	select {
	case <-c.cutNow:
	case <-time.After(limit):
		c.abort()
	}
}

// abort closes the socket at once, wherever the writer is.
func (c *frameConn) abort() {
	c.mu.Lock()
	defer c.mu.Unlock()
	if !c.closed {
		c.closed = true
		c.UnixConn.CloseWrite()
		c.UnixConn.Close()
	}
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
	if !c.closed {
		c.closed = true
		c.UnixConn.CloseWrite()
		c.UnixConn.Close()
	}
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
	c := &frameConn{UnixConn: uc, cutNow: make(chan struct{})}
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
