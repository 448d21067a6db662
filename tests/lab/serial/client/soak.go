// The reconnect soak: hosts connect one right after the other, each as soon
// as the one before hung up, and a fifth of them hang up while a call (a
// 64 KiB request) is still being written, some of those inside a yamux
// frame (right after its header, or half-way through its body). There is
// no pause after a failure. Every tenth host creates a service and deletes
// the one created ten hosts before.
//
// Checked (a failure makes the run fail unless -report):
//   - every answered change holds at the end (created services are in the
//     table, deleted ones are not);
//   - a host's first call fails only when the guest sent that host bytes
//     meant for the host before it (frames balsard wrote before it saw the
//     hang-up, which QEMU hands to whichever host connects next); any other
//     failed call is a fault;
//   - balsard logs no "rpc serve error" other than "unexpected EOF" (a host
//     that hung up inside a frame).
//
// Printed: hosts, first calls lost and why, changes lost, serve errors by
// kind, serve cycles against hosts, and balsard's resident memory, threads
// and descriptors before and after.
package main

import (
	"fmt"
	"math/rand"
	"regexp"
	"sort"
	"strings"
	"sync"
	"time"

	ipvsv1 "serialclient/ipvsv1"
)

type usage struct{ rss, threads, fds string }

func (u usage) String() string {
	return fmt.Sprintf("Rss %s kB, %s threads, %s descriptors", u.rss, u.threads, u.fds)
}

// measure reads balsard's resident memory (smaps_rollup), threads and
// descriptors in the guest.
func measure() usage {
	out, err := guest(30, fmt.Sprintf(`p=$(cat %s)
awk '/^Rss:/ {print $2}' /proc/$p/smaps_rollup
ls /proc/$p/task | wc -l
ls /proc/$p/fd | wc -l`, pidPath))
	f := strings.Fields(out)
	if err != nil || len(f) != 3 {
		fail("measure balsard: %v %q", err, out)
		return usage{"?", "?", "?"}
	}
	return usage{f[0], f[1], f[2]}
}

// settled waits until balsard has ended every cycle it began (the next one
// waits for a host), or the time is up.
func settled(limit time.Duration) string {
	waitLog("balsard idle after the last host", limit, func(l string) bool {
		return strings.Count(l, "msg=rpc serve begin") == strings.Count(l, "msg=rpc serve end")
	})
	time.Sleep(2 * time.Second) // the cycle's threads have ended; not a synchronisation
	return balsardLog()
}

type firstCall struct {
	host  int
	err   error
	stale bool // the host got bytes meant for the host before it
	after string
}

func soak(hosts int, report bool, callLimit, timeLimit time.Duration) {
	if !startBalsard() {
		return
	}
	if _, ok := waitLog("first wait for the host", 120*time.Second, func(l string) bool {
		return strings.Contains(l, "msg=New serial channel event")
	}); !ok {
		return
	}
	before := measure()
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	big := &ipvsv1.GetServiceRequest{Vs: vs(strings.Repeat("x", 64*1024))}
	created := map[string]bool{} // answered NewService, not (yet) answered DelService
	deleted := map[string]bool{} // answered DelService
	var lost []firstCall
	var inflight sync.WaitGroup
	kinds := []string{"between frames", "anywhere", "after a frame header", "inside a frame body"}
	// (between frames: with a small call in flight, the others with the 64 KiB one)
	hangUps := map[string]int{}
	prev := "start"
	start := time.Now()
	var h *host
	var err error
	connects := 0 // host connections, the table's first and last included
	for i := 0; i <= hosts; i++ {
		if time.Since(start) > timeLimit {
			fail("only %d of %d hosts within %v", i-1, hosts, timeLimit)
			hosts = i - 1
			break
		}
		if h, err = connect(); err != nil {
			fail("host %d: connect: %v", i, err)
			break
		}
		connects++
		if i == 0 {
			// The table starts empty.
			if err := h.call(60*time.Second, "Flush", &ipvsv1.FlushRequest{}, &ipvsv1.CommonResponse{}); err != nil {
				fail("Flush: %v", err)
				h.hangUp()
				break
			}
			h.hangUp()
			continue
		}
		addr := fmt.Sprintf("198.51.%d.%d", 101+i/10/250, 1+i/10%250)
		var first error
		if i%10 == 0 {
			first = h.call(callLimit, "NewService", &ipvsv1.NewServiceRequest{Vs: vs(addr)}, &ipvsv1.CommonResponse{})
			if first == nil {
				created[addr] = true
				old := fmt.Sprintf("198.51.%d.%d", 101+(i-10)/10/250, 1+(i-10)/10%250)
				if created[old] {
					if err := h.call(callLimit, "DelService", &ipvsv1.DelServiceRequest{Vs: vs(old)}, &ipvsv1.CommonResponse{}); err == nil {
						delete(created, old)
						deleted[old] = true
					} else {
						fail("host %d: DelService %s after an answered first call: %v", i, old, err)
						delete(created, old) // outcome unknown
					}
				}
			}
		} else {
			first = h.call(callLimit, "GetServiceList", &ipvsv1.GetServiceListRequest{}, &ipvsv1.GetServiceListResponse{})
		}
		if i%5 != 0 {
			h.hangUp()
			if first != nil {
				lost = append(lost, firstCall{i, first, h.conn.sawStale(), prev})
			}
			prev = "clean hang-up"
			continue
		}
		// A call in flight at the hang-up: the 64 KiB request, or, for a
		// hang-up between frames, a small one whose answer balsard may
		// write before it sees the hang-up.
		kind := kinds[(i/5)%len(kinds)]
		inflight.Add(1)
		go func(h *host, small bool) {
			defer inflight.Done()
			if small {
				h.call(10*time.Second, "GetServiceList", &ipvsv1.GetServiceListRequest{}, &ipvsv1.GetServiceListResponse{})
			} else {
				h.call(10*time.Second, "GetService", big, &ipvsv1.GetServiceResponse{})
			}
		}(h, kind == "between frames")
		hangUps[kind]++
		switch kind {
		case "between frames":
			time.Sleep(time.Duration(rng.Intn(3001)) * time.Microsecond)
			h.hangUp()
		case "anywhere":
			time.Sleep(time.Duration(rng.Intn(3001)) * time.Microsecond)
			h.conn.abort()
			h.hangUp()
		case "after a frame header":
			h.conn.hangUpInside(cutAfterHeader, 2*time.Second)
			h.hangUp()
		case "inside a frame body":
			h.conn.hangUpInside(cutMidBody, 2*time.Second)
			h.hangUp()
		}
		if first != nil {
			lost = append(lost, firstCall{i, first, h.conn.sawStale(), prev})
		}
		prev = "hang-up " + kind + " with a call in flight"
	}
	elapsed := time.Since(start)
	inflight.Wait()

	// The table must hold what the answers said.
	var table []string
	for try := 0; try < 3; try++ {
		if h, err = connect(); err != nil {
			fail("final connect: %v", err)
			break
		}
		connects++
		table, err = serviceList(h)
		if err == nil {
			break
		}
		stale := false
		h.hangUp()
		stale = h.conn.sawStale()
		lost = append(lost, firstCall{hosts + 1 + try, err, stale, prev})
		prev = "a failed call"
	}
	changesLost := -1 // not known: the table could not be read
	if err == nil {
		changesLost = 0
		in := map[string]bool{}
		for _, a := range table {
			in[a] = true
		}
		for a := range created {
			if !in[a] {
				fail("%s answered as created but not in the table", a)
				changesLost++
			}
		}
		for a := range deleted {
			if in[a] {
				fail("%s answered as deleted but still in the table", a)
				changesLost++
			}
		}
		if err := h.call(60*time.Second, "Flush", &ipvsv1.FlushRequest{}, &ipvsv1.CommonResponse{}); err != nil {
			fail("final Flush: %v", err)
		}
		h.hangUp()
	} else {
		fail("final GetServiceList: %v", err)
	}
	log := settled(60 * time.Second)
	after := measure()

	// Figures.
	stale := 0
	for _, l := range lost {
		if l.stale {
			stale++
		} else if !report {
			fail("host %d lost its first call (after: %s) without stale bytes from the guest: %v", l.host, l.after, l.err)
		}
	}
	serveErrors := map[string]int{}
	for _, m := range regexp.MustCompile(`rpc serve error: (.*?)"? sub-system=`).FindAllStringSubmatch(log, -1) {
		kind := regexp.MustCompile(`\d+`).ReplaceAllString(m[1], "N")
		serveErrors[kind]++
		if !report && !strings.Contains(kind, "unexpected EOF") {
			fail("serve error other than a hang-up inside a frame: %s", m[1])
		}
	}
	var errKinds []string
	for k, n := range serveErrors {
		errKinds = append(errKinds, fmt.Sprintf("%d x %q", n, k))
	}
	sort.Strings(errKinds)
	var hu []string
	for _, k := range kinds {
		hu = append(hu, fmt.Sprintf("%d %s", hangUps[k], k))
	}
	fmt.Printf("soak: %d hosts in %v (%.1f/s); hang-ups with a call in flight: %s\n", hosts,
		elapsed.Round(time.Millisecond), float64(hosts)/elapsed.Seconds(), strings.Join(hu, ", "))
	fmt.Printf("soak: first calls lost: %d (%d after stale bytes from the guest, %d other); changes lost: %d (%d answered creates, %d answered deletes)\n",
		len(lost), stale, len(lost)-stale, changesLost, len(created)+len(deleted), len(deleted))
	for _, l := range lost {
		fmt.Printf("soak:   host %d (after %s): stale=%v: %v\n", l.host, l.after, l.stale, l.err)
	}
	fmt.Printf("soak: serve cycles: %d begun, %d ended, for %d hosts; carried to the next session: %d; serve errors: %d [%s]\n",
		strings.Count(log, "msg=rpc serve begin"), strings.Count(log, "msg=rpc serve end"), connects,
		strings.Count(log, "carried"), func() int {
			n := 0
			for _, c := range serveErrors {
				n += c
			}
			return n
		}(), strings.Join(errKinds, ", "))
	fmt.Printf("soak: balsard before: %v\nsoak: balsard after:  %v\n", before, after)
	if len(failures) > 0 {
		lines := strings.Split(log, "\n")
		if len(lines) > 300 {
			lines = lines[len(lines)-300:]
		}
		fmt.Printf("balsard log (last lines):\n%s\n", strings.Join(lines, "\n"))
	}
	stopBalsard()
}
