// yamuxpeer: the hashicorp yamux side of the interop tests. It speaks over
// the stream socket inherited as descriptor 3 and runs one scenario, named
// by the first argument; it exits 0 and prints "ok" when the scenario held.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "yamuxpeer: "+format+"\n", args...)
	os.Exit(1)
}

func conn() net.Conn {
	c, err := net.FileConn(os.NewFile(3, "socket"))
	if err != nil {
		fail("file conn: %v", err)
	}
	return c
}

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.EnableKeepAlive = false
	c.LogOutput = os.Stderr
	return c
}

func pattern(n, seed int) []byte {
	b := make([]byte, n)
	x := uint32(2654435761) * uint32(seed+1)
	for i := range b {
		x = x*1103515245 + 12345
		b[i] = byte(x >> 24)
	}
	return b
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fail("bad number %q", s)
	}
	return n
}

// Opens n streams; each sends size bytes and expects them echoed back.
func clientEcho(n, size int) {
	s, err := yamux.Client(conn(), config())
	if err != nil {
		fail("client: %v", err)
	}
	if _, err := s.Ping(); err != nil {
		fail("ping: %v", err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := s.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			data := pattern(size+i, i)
			go func() {
				if _, err := st.Write(data); err != nil {
					errs <- fmt.Errorf("write %d: %v", i, err)
				}
			}()
			back := make([]byte, len(data))
			if _, err := io.ReadFull(st, back); err != nil {
				errs <- fmt.Errorf("read %d: %v", i, err)
				return
			}
			if !bytes.Equal(back, data) {
				errs <- fmt.Errorf("stream %d: echo differs", i)
			}
			st.Close()
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	s.Close()
}

// Opens 257 streams nobody accepts: the last is reset; the others get one
// byte each once the other side accepts them.
func clientBacklog() {
	c := config()
	// The client itself holds at most AcceptBacklog streams waiting for
	// their ACK; lift that so the 257th SYN goes out.
	c.AcceptBacklog = 1024
	s, err := yamux.Client(conn(), c)
	if err != nil {
		fail("client: %v", err)
	}
	var streams []*yamux.Stream
	for i := 0; i < 257; i++ {
		st, err := s.OpenStream()
		if err != nil {
			fail("open %d: %v", i, err)
		}
		streams = append(streams, st)
	}
	b := make([]byte, 1)
	if _, err := streams[256].Read(b); err != yamux.ErrConnectionReset {
		fail("stream 257: want connection reset, got %v", err)
	}
	for i := 0; i < 256; i++ {
		if _, err := io.ReadFull(streams[i], b); err != nil || b[0] != 'k' {
			fail("stream %d: %v %q", i, err, b)
		}
	}
	s.Close()
}

// The other side accepts one stream, sends a go-away, then "go" on it.
func clientGoAway() {
	s, err := yamux.Client(conn(), config())
	if err != nil {
		fail("client: %v", err)
	}
	st, err := s.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	st.Write([]byte("a"))
	b := make([]byte, 2)
	if _, err := io.ReadFull(st, b); err != nil || string(b) != "go" {
		fail("read: %v %q", err, b)
	}
	if _, err := s.OpenStream(); err != yamux.ErrRemoteGoAway {
		fail("open after go-away: want %v, got %v", yamux.ErrRemoteGoAway, err)
	}
	if _, err := st.Write([]byte("b")); err != nil {
		fail("write after go-away: %v", err)
	}
	if _, err := io.ReadFull(st, b[:1]); err != nil || b[0] != 'c' {
		fail("read after go-away: %v %q", err, b)
	}
	s.Close()
}

// Echo server: every stream is copied back until its end.
func serverEcho(goAway bool) {
	s, err := yamux.Server(conn(), config())
	if err != nil {
		fail("server: %v", err)
	}
	first := true
	for {
		st, err := s.AcceptStream()
		if err != nil {
			break
		}
		if goAway && first {
			if err := s.GoAway(); err != nil {
				fail("go away: %v", err)
			}
		}
		first = false
		go func(st *yamux.Stream) {
			io.Copy(st, st)
			st.Close()
		}(st)
	}
}

// Server that accepts nothing until the session ends.
func serverIdle() {
	s, err := yamux.Server(conn(), config())
	if err != nil {
		fail("server: %v", err)
	}
	<-s.CloseChan()
}

// Writes everything this client sends to a file too: the fuzz corpus seeds.
type tee struct {
	net.Conn
	w io.Writer
}

func (t tee) Write(b []byte) (int, error) {
	t.w.Write(b)
	return t.Conn.Write(b)
}

func record(path string) {
	f, err := os.Create(path)
	if err != nil {
		fail("%v", err)
	}
	defer f.Close()
	s, err := yamux.Client(tee{conn(), f}, config())
	if err != nil {
		fail("client: %v", err)
	}
	s.Ping()
	for i := 0; i < 3; i++ {
		st, err := s.OpenStream()
		if err != nil {
			fail("open: %v", err)
		}
		data := pattern(1000*(i+1), i)
		st.Write(data)
		back := make([]byte, len(data))
		io.ReadFull(st, back)
		st.Close()
	}
	time.Sleep(100 * time.Millisecond) // let the last FIN go out
	s.GoAway()
	s.Close()
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: yamuxpeer scenario [args]")
	}
	switch os.Args[1] {
	case "client-echo":
		clientEcho(atoi(os.Args[2]), atoi(os.Args[3]))
	case "client-backlog":
		clientBacklog()
	case "client-goaway":
		clientGoAway()
	case "server-echo":
		serverEcho(false)
	case "server-goaway":
		serverEcho(true)
	case "server-idle":
		serverIdle()
	case "record":
		record(os.Args[2])
	default:
		fail("unknown scenario %q", os.Args[1])
	}
	fmt.Println("ok")
}
