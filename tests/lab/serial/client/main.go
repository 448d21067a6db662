// serialclient: the host side of the balsard serial-port scenario. balsard
// runs in the lab guest with its default flags (serial-port backend) in a
// network namespace of its own; this program calls it the way a host does:
// grpc-go connections over streams of a hashicorp yamux client session on
// the QEMU chardev socket of port "kubeproxy.agent.channel.20".
//
// Steps (each wait bounded):
//  1. balsard starts with no host connected: it opens the port and waits
//     ("New serial channel event"); SIGUSR1 asks for a stack dump, which
//     pauses every thread: the dump is logged and the wait goes on (no
//     "failed to listen", no second cycle), so the host of step 2 is served
//     by the first cycle.
//  2. A host connects and is served: SetMultiNICSupport, GetServiceList,
//     NewService, GetService, DelService.
//  3. The host hangs up; once balsard has ended that cycle the host
//     reconnects and is served again.
//  4. Hang-up and reconnect at once (or after a gap of a few ms), many
//     times in a row: a call right after every reconnect, and on some
//     rounds a call still in flight at the hang-up. Every call gets its
//     answer; only right after a host that left a call in flight may the
//     first call fail, as a broken connection, and then it must not have
//     been applied and a new connection must be served. The table holds
//     exactly what the answers said.
//  5. balsard's log holds no "rpc serve error"; balsard is killed.
//
// With -scenario soak: the reconnect soak of soak.go instead.
//
// Environment: LAB_SERIAL_SOCKET, LAB_EXEC (see tests/lab/README.md).
// Prints "PASS" and exits 0 when everything held.
package main

import (
	"errors"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"

	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"

	ipvsv1 "serialclient/ipvsv1"
)

const (
	netns   = "balsa-serial"
	logPath = "/tmp/serial-balsard.log"
	pidPath = "/tmp/serial-balsard.pid"
	// Service addresses of this scenario only (TEST-NET-2 range).
	svcPrefix = "198.51.100."
)

var (
	socketPath = os.Getenv("LAB_SERIAL_SOCKET")
	labExec    = strings.Fields(os.Getenv("LAB_EXEC"))
	rounds     = flag.Int("rounds", 20, "hang-up/reconnect rounds without waiting for the guest")
	scenario   = flag.String("scenario", "steps", "steps (the steps above) or soak (see soak.go)")
	soakHosts  = flag.Int("hosts", 300, "soak: hosts, one after the other")
	soakReport = flag.Bool("report", false, "soak: print the figures; lost first calls and serve errors do not fail")
	soakCall   = flag.Duration("call-timeout", 30*time.Second, "soak: a host's call fails after this long")
	soakTime   = flag.Duration("max-time", 5*time.Minute, "soak: no more hosts after this long (the run fails)")
	failures   []string
)

func fail(format string, args ...interface{}) {
	msg := fmt.Sprintf(format, args...)
	fmt.Println("FAIL:", msg)
	failures = append(failures, msg)
}

func logf(format string, args ...interface{}) {
	fmt.Printf("%s %s\n", time.Now().Format("15:04:05.000"), fmt.Sprintf(format, args...))
}

// guest runs shell text in the guest and returns its output.
func guest(timeout int, script string) (string, error) {
	args := append(append([]string{}, labExec[1:]...), "--timeout", strconv.Itoa(timeout), "--", "sh", "-c", script)
	out, err := exec.Command(labExec[0], args...).Output()
	return string(out), err
}

func balsardLog() string {
	out, _ := guest(30, "cat "+logPath)
	return out
}

// waitLog polls balsard's log until ok holds or the time is up.
func waitLog(what string, limit time.Duration, ok func(log string) bool) (string, bool) {
	deadline := time.Now().Add(limit)
	for {
		log := balsardLog()
		if ok(log) {
			return log, true
		}
		if time.Now().After(deadline) {
			fail("%s: not seen in balsard's log within %v", what, limit)
			return log, false
		}
		time.Sleep(500 * time.Millisecond) // polling the guest
	}
}

func vs(addr string) *ipvsv1.VirtualServer {
	return &ipvsv1.VirtualServer{Address: addr, Protocol: "TCP", Port: 80, Scheduler: "rr"}
}

func serviceList(h *host) ([]string, error) {
	var resp ipvsv1.GetServiceListResponse
	if err := h.call(60*time.Second, "GetServiceList", &ipvsv1.GetServiceListRequest{}, &resp); err != nil {
		return nil, err
	}
	var addrs []string
	for _, si := range resp.GetSl().GetSi() {
		addrs = append(addrs, si.GetVs().GetAddress())
	}
	sort.Strings(addrs)
	return addrs, nil
}

func startBalsard() bool {
	script := fmt.Sprintf(`[ -f %[2]s ] && kill -9 $(cat %[2]s) 2>/dev/null
/sbin/ip netns del %[1]s 2>/dev/null
/sbin/ip netns add %[1]s && /sbin/ip -n %[1]s link set lo up || exit 1
/sbin/ip netns exec %[1]s /lab/bin/balsard >%[3]s 2>&1 &
echo $! >%[2]s`, netns, pidPath, logPath)
	if out, err := guest(60, script); err != nil {
		fail("start balsard: %v %s", err, out)
		return false
	}
	return true
}

func stopBalsard() {
	guest(60, fmt.Sprintf("kill -9 $(cat %s) 2>/dev/null; sleep 1; /sbin/ip netns del %s; true", pidPath, netns))
}

// step1: no host yet; a stack dump meanwhile leaves the wait for the host
// in place.
func step1() bool {
	log, ok := waitLog("first wait for the host", 120*time.Second, func(l string) bool {
		return strings.Contains(l, "msg=New serial channel event")
	})
	if !ok {
		return false
	}
	if !strings.Contains(log, "msg=successfully create serialport listener from /dev/vport") ||
		strings.Count(log, "msg=open /dev/vport") != 1 {
		fail("start-up records missing:\n%s", log)
	}
	if _, err := guest(30, "kill -USR1 $(cat "+pidPath+")"); err != nil {
		fail("send SIGUSR1: %v", err)
		return false
	}
	const dumped = "=== END thread stack dump ==="
	log, ok = waitLog("stack dump after SIGUSR1", 60*time.Second, func(l string) bool {
		return strings.Contains(l, dumped)
	})
	if !ok {
		return false
	}
	const serve = "level=info msg=rpc serve sub-system=ipvs\n"
	if strings.Contains(log, "failed to listen") || strings.Count(log, "msg=open /dev/vport") != 1 ||
		strings.Count(log, serve) != 1 {
		fail("the dump disturbed the wait for the host; want one cycle still waiting, got:\n%s", log)
		return false
	}
	logf("step 1: the wait for the host survived a stack dump")
	return true
}

// step2: served once the host connects.
func step2() (*host, bool) {
	h, err := connect()
	if err != nil {
		fail("connect: %v", err)
		return nil, false
	}
	var mnic ipvsv1.SetMultiNICSupportResponse
	if err := h.call(90*time.Second, "SetMultiNICSupport", &ipvsv1.SetMultiNICSupportRequest{Enable: true}, &mnic); err != nil {
		fail("SetMultiNICSupport: %v", err)
		return h, false
	}
	// The dummy device was ensured at start, so the switch turns on.
	if !mnic.Result {
		fail("SetMultiNICSupport(true) answered false")
	}
	if err := h.call(60*time.Second, "SetMultiNICSupport", &ipvsv1.SetMultiNICSupportRequest{}, &mnic); err != nil || mnic.Result {
		fail("SetMultiNICSupport(false): %v %v", mnic.Result, err)
	}
	if err := h.call(60*time.Second, "Flush", &ipvsv1.FlushRequest{}, &ipvsv1.CommonResponse{}); err != nil {
		fail("Flush: %v", err)
	}
	addr := svcPrefix + "1"
	if err := h.call(60*time.Second, "NewService", &ipvsv1.NewServiceRequest{Vs: vs(addr)}, &ipvsv1.CommonResponse{}); err != nil {
		fail("NewService: %v", err)
	}
	var got ipvsv1.GetServiceResponse
	if err := h.call(60*time.Second, "GetService", &ipvsv1.GetServiceRequest{Vs: vs(addr)}, &got); err != nil {
		fail("GetService: %v", err)
	} else if got.GetVs().GetAddress() != addr || got.GetVs().GetPort() != 80 || got.GetVs().GetScheduler() != "rr" {
		fail("GetService answered %v", got.GetVs())
	}
	if l, err := serviceList(h); err != nil || len(l) != 1 || l[0] != addr {
		fail("GetServiceList: %v %v", l, err)
	}
	if err := h.call(60*time.Second, "DelService", &ipvsv1.DelServiceRequest{Vs: vs(addr)}, &ipvsv1.CommonResponse{}); err != nil {
		fail("DelService: %v", err)
	}
	if l, err := serviceList(h); err != nil || len(l) != 0 {
		fail("GetServiceList after DelService: %v %v", l, err)
	}
	logf("step 2: served after connecting")
	return h, len(failures) == 0
}

// step3: hang up, wait until balsard ends that cycle, reconnect.
func step3(h *host) bool {
	before := strings.Count(balsardLog(), "msg=rpc serve end")
	h.hangUp()
	if _, ok := waitLog("end of the cycle after the hang-up", 60*time.Second, func(l string) bool {
		return strings.Count(l, "msg=rpc serve end") > before
	}); !ok {
		return false
	}
	h2, err := connect()
	if err != nil {
		fail("reconnect: %v", err)
		return false
	}
	defer h2.hangUp()
	if l, err := serviceList(h2); err != nil || len(l) != 0 {
		fail("GetServiceList after reconnecting: %v %v", l, err)
		return false
	}
	logf("step 3: served again after a hang-up")
	return true
}

// step4: hang up and reconnect at once, round after round. A call goes out
// right after every reconnect and must be answered; every third round also
// leaves a call in flight at the hang-up (its outcome is not known to the
// host, so the table may or may not hold it).
func step4() bool {
	var answered, failed, unknown []string
	var inflight sync.WaitGroup
	prevInflight := false
	// The gap between a hang-up and the next connect varies where the new
	// host lands in the guest's end of the cycle: before the old session saw
	// the hang-up, or after it but before the device was closed. Nothing
	// waits on it.
	gaps := []time.Duration{0, 0, time.Millisecond, 5 * time.Millisecond, 20 * time.Millisecond}
	for i := 1; i <= *rounds; i++ {
		time.Sleep(gaps[i%len(gaps)])
		h, err := connect()
		if err != nil {
			fail("round %d: connect: %v", i, err)
			return false
		}
		addr := fmt.Sprintf("%s%d", svcPrefix, 10+i)
		start := time.Now()
		err = h.call(90*time.Second, "NewService", &ipvsv1.NewServiceRequest{Vs: vs(addr)}, &ipvsv1.CommonResponse{})
		if err != nil {
			// The answer to a call that the previous host left in flight can
			// reach this host: balsard may write it before it has learned
			// that its host left, and QEMU keeps what it could not deliver
			// for the next client of the socket. This host sees a broken
			// connection; its call must then not have been applied, and a
			// new connection must be served. Any other failure is a fault.
			logf("round %d: NewService %s right after reconnecting failed: %v", i, addr, err)
			if status.Code(err) != codes.Unavailable || !prevInflight {
				fail("round %d: NewService %s: %v", i, addr, err)
			}
			failed = append(failed, addr)
			h.hangUp()
			if h, err = connect(); err != nil {
				fail("round %d: connect again: %v", i, err)
				return false
			}
			addr = fmt.Sprintf("%s%d", svcPrefix, 50+i)
			if err = h.call(90*time.Second, "NewService", &ipvsv1.NewServiceRequest{Vs: vs(addr)}, &ipvsv1.CommonResponse{}); err != nil {
				fail("round %d: NewService %s on a new connection: %v", i, addr, err)
				unknown = append(unknown, addr)
			}
		}
		if err == nil {
			answered = append(answered, addr)
		}
		prevInflight = i%3 == 0
		if prevInflight {
			left := fmt.Sprintf("%s%d", svcPrefix, 100+i)
			unknown = append(unknown, left)
			inflight.Add(1)
			go func() {
				defer inflight.Done()
				h.call(5*time.Second, "NewService", &ipvsv1.NewServiceRequest{Vs: vs(left)}, &ipvsv1.CommonResponse{})
			}()
			time.Sleep(time.Millisecond) // let the request reach the socket; no synchronisation relies on it
		}
		logf("round %d: answered in %v; hanging up", i, time.Since(start).Round(time.Millisecond))
		h.hangUp()
	}
	inflight.Wait()
	h, err := connect()
	if err != nil {
		fail("final connect: %v", err)
		return false
	}
	l, err := serviceList(h)
	if err != nil && status.Code(err) == codes.Unavailable && prevInflight {
		logf("final GetServiceList failed after a call left in flight: %v; connecting again", err)
		h.hangUp()
		if h, err = connect(); err != nil {
			fail("final connect: %v", err)
			return false
		}
		l, err = serviceList(h)
	}
	defer h.hangUp()
	if err != nil {
		fail("final GetServiceList: %v", err)
		return false
	}
	in := map[string]bool{}
	for _, a := range l {
		in[a] = true
	}
	for _, a := range answered {
		if !in[a] {
			fail("%s answered as created but not in the table", a)
		}
		delete(in, a)
	}
	for _, a := range failed {
		if in[a] {
			fail("%s applied although its call failed: the answer was lost", a)
		}
	}
	for _, a := range unknown {
		delete(in, a)
	}
	for a := range in {
		fail("%s in the table but never asked for", a)
	}
	if err := h.call(60*time.Second, "Flush", &ipvsv1.FlushRequest{}, &ipvsv1.CommonResponse{}); err != nil {
		fail("final Flush: %v", err)
	}
	logf("step 4: %d rounds; %d answered calls, all in the table (%d entries); %d failed first calls, none applied",
		*rounds, len(answered), len(l), len(failed))
	return true
}

func main() {
	flag.Parse()
	if socketPath == "" || len(labExec) == 0 {
		fmt.Println("LAB_SERIAL_SOCKET and LAB_EXEC must be set")
		os.Exit(2)
	}
	if *scenario == "soak" {
		soak(*soakHosts, *soakReport, *soakCall, *soakTime)
		finish()
	}
	if !startBalsard() {
		os.Exit(1)
	}
	if step1() {
		if h, ok := step2(); ok {
			if step3(h) {
				step4()
			}
		} else if h != nil {
			h.hangUp()
		}
	}
	log := balsardLog()
	if strings.Contains(log, "msg=rpc serve error") {
		fail("balsard logged a serve error")
	}
	fmt.Printf("balsard log (%d cycles begun, %d ended):\n%s\n", strings.Count(log, "msg=rpc serve begin"),
		strings.Count(log, "msg=rpc serve end"), log)
	stopBalsard()
	finish()
}

// finish reports the failures and ends the program.
func finish() {
	if len(failures) > 0 {
		fmt.Println(errors.New(strings.Join(failures, "\n")))
		fmt.Println("FAIL")
		os.Exit(1)
	}
	fmt.Println("PASS")
	os.Exit(0)
}
