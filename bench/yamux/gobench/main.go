// yamuxgobench: the hashicorp yamux package moving bytes over a socketpair,
// measured the same way as our driver (bench_yamux.cc) measures ours.
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

func pair() (net.Conn, net.Conn) {
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM, 0)
	if err != nil {
		panic(err)
	}
	a, err := net.FileConn(os.NewFile(uintptr(fds[0]), "a"))
	if err != nil {
		panic(err)
	}
	b, err := net.FileConn(os.NewFile(uintptr(fds[1]), "b"))
	if err != nil {
		panic(err)
	}
	return a, b
}

func cpuSeconds() float64 {
	var u syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &u)
	return float64(u.Utime.Sec+u.Stime.Sec) + float64(u.Utime.Usec+u.Stime.Usec)/1e6
}

// Moves perStream bytes over each of n streams, client to server; MB/s of
// wall clock and MB per CPU-second.
func run(n int, perStream int64) (float64, float64) {
	cpu0 := cpuSeconds()
	a, b := pair()
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = io.Discard
	srv, _ := yamux.Server(a, cfg)
	cli, _ := yamux.Client(b, cfg)
	defer srv.Close()
	defer cli.Close()
	var wg sync.WaitGroup
	wg.Add(n)
	go func() {
		for i := 0; i < n; i++ {
			st, err := srv.AcceptStream()
			if err != nil {
				panic(err)
			}
			go func() {
				defer wg.Done()
				buf := make([]byte, 64*1024)
				var got int64
				for got < perStream {
					k, err := st.Read(buf)
					if err != nil {
						panic(err)
					}
					got += int64(k)
				}
			}()
		}
	}()
	start := time.Now()
	for i := 0; i < n; i++ {
		st, err := cli.OpenStream()
		if err != nil {
			panic(err)
		}
		go func() {
			buf := make([]byte, 64*1024)
			for sent := int64(0); sent < perStream; sent += int64(len(buf)) {
				// The session may close as the last write returns.
				if _, err := st.Write(buf); err != nil {
					return
				}
			}
		}()
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	mb := float64(int64(n)*perStream) / 1e6
	return mb / secs, mb / (cpuSeconds() - cpu0)
}

func main() {
	mb := int64(256)
	if len(os.Args) > 1 {
		v, _ := strconv.Atoi(os.Args[1])
		mb = int64(v)
	}
	total := mb << 20
	// Best of three: the machine is shared, the best run is the one least
	// disturbed.
	report := func(n int, label string) {
		bw, bc := 0.0, 0.0
		for i := 0; i < 3; i++ {
			w, c := run(n, total/int64(n))
			if w > bw {
				bw = w
			}
			if c > bc {
				bc = c
			}
		}
		fmt.Printf("hashicorp yamux %s: %8.1f MB/s  %8.1f MB/cpu-s\n", label, bw, bc)
	}
	// An optional second argument (1 or 64) runs that case only.
	only := 0
	if len(os.Args) > 2 {
		only, _ = strconv.Atoi(os.Args[2])
	}
	if only != 64 {
		report(1, " 1 stream ")
	}
	if only != 1 {
		report(64, "64 streams")
	}
}
