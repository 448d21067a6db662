// ttrpc_client: the containerd ttrpc Go client against the agent's ttrpc
// server, one scenario per run. Exits 0 when every check held; otherwise
// prints each failed check on standard error and exits 1.
//
//	ttrpc_client SOCKET SCENARIO [ARG]
package main

import (
	"context"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"time"

	"github.com/containerd/ttrpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"

	"ostrelclient/oam"
)

const service = "oam.AgentService"

var failed bool

func fail(format string, args ...interface{}) {
	failed = true
	fmt.Fprintf(os.Stderr, "FAIL: "+format+"\n", args...)
}

func dial(socket string) *ttrpc.Client {
	conn, err := net.DialTimeout("unix", socket, 10*time.Second)
	if err != nil {
		fmt.Fprintf(os.Stderr, "dial %s: %v\n", socket, err)
		os.Exit(1)
	}
	return ttrpc.NewClient(conn)
}

func call(c *ttrpc.Client, method string, req, resp interface{}) error {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	return c.Call(ctx, service, method, req, resp)
}

// expectStatus checks a failed call's code and message.
func expectStatus(what string, err error, code codes.Code, message string) {
	if err == nil {
		fail("%s: succeeded, want code %v", what, code)
		return
	}
	st, ok := status.FromError(err)
	if !ok {
		fail("%s: error %v is not a status", what, err)
		return
	}
	if st.Code() != code || st.Message() != message {
		fail("%s: got code %v message %q, want code %v message %q", what, st.Code(), st.Message(), code, message)
	}
}

func expectOK(what string, err error) bool {
	if err != nil {
		fail("%s: %v", what, err)
		return false
	}
	return true
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: ttrpc_client SOCKET SCENARIO [ARG]")
		os.Exit(2)
	}
	socket, scenario := os.Args[1], os.Args[2]
	arg := ""
	if len(os.Args) > 3 {
		arg = os.Args[3]
	}
	scenarios := map[string]func(string, string){
		"methods":     fakeMethods,
		"unknown":     unknownMethod,
		"order":       fakeOrder,
		"concurrent":  concurrent,
		"hangup":      hangup,
		"bad-payload": badPayload,
		"agent":       agent,
	}
	run, ok := scenarios[scenario]
	if !ok {
		fmt.Fprintf(os.Stderr, "unknown scenario %q\n", scenario)
		os.Exit(2)
	}
	run(socket, arg)
	if failed {
		os.Exit(1)
	}
}

// Against the fake service: every method's success and failure path.
func fakeMethods(socket, _ string) {
	c := dial(socket)
	defer c.Close()

	var empty oam.Empty
	expectOK("CopyFile", call(c, "CopyFile", &oam.CopyFileRequest{Dir: "/d", FileName: "f", Data: []byte("x")}, &empty))
	expectStatus("CopyFile fail", call(c, "CopyFile", &oam.CopyFileRequest{Dir: "fail:oam error create dir all \"/d\""}, &empty),
		codes.Unknown, `Others("oam error create dir all \"/d\"")`)

	var rfo oam.ReadFileByOffsetResponse
	if expectOK("ReadFileByOffset", call(c, "ReadFileByOffset", &oam.ReadFileByOffsetRequest{Path: "/p", Offset: 4, Length: 6}, &rfo)) {
		if rfo.FileSize != 10 || string(rfo.Data) != "/p" {
			fail("ReadFileByOffset answer %+v", rfo)
		}
	}
	expectStatus("ReadFileByOffset fail", call(c, "ReadFileByOffset", &oam.ReadFileByOffsetRequest{Path: "fail:line\n\nCaused by:\n    tab\there"}, &rfo),
		codes.Unknown, `Others("line\n\nCaused by:\n    tab\there")`)

	var rc oam.RunCommandResponse
	if expectOK("RunCommand", call(c, "RunCommand", &oam.RunCommandRequest{Command: "héllo"}, &rc)) && rc.Output != "héllo" {
		fail("RunCommand output %q", rc.Output)
	}
	expectStatus("RunCommand fail", call(c, "RunCommand", &oam.RunCommandRequest{Command: "fail:bell\x07 nul\x00 quote\" back\\"}, &rc),
		codes.Unknown, `Others("bell\u{7} nul\0 quote\" back\\")`)

	var rce oam.RunCommandExtResponse
	if expectOK("RunCommandExt", call(c, "RunCommandExt", &oam.RunCommandExtRequest{Command: "ls", Args: []string{"-l", "x y"}}, &rce)) {
		if rce.ExitCode != 2 || rce.Stdout != "ls" || rce.Stderr != "-l|x y" {
			fail("RunCommandExt answer %+v", rce)
		}
	}
	// All fields at their defaults: an empty answer, still a success.
	rce = oam.RunCommandExtResponse{ExitCode: 7}
	if expectOK("RunCommandExt empty", call(c, "RunCommandExt", &oam.RunCommandExtRequest{}, &rce)) {
		if rce.ExitCode != 0 || rce.Stdout != "" || rce.Stderr != "" {
			fail("RunCommandExt empty answer %+v", rce)
		}
	}
	expectStatus("RunCommandExt fail", call(c, "RunCommandExt", &oam.RunCommandExtRequest{Command: "fail:x"}, &rce),
		codes.Unknown, `Others("x")`)

	var rl oam.ReadLastResponse
	if expectOK("ReadLast", call(c, "ReadLast", &oam.ReadLastRequest{Path: "/log", Length: 3}, &rl)) && string(rl.Data) != "/log" {
		fail("ReadLast data %q", rl.Data)
	}
	expectStatus("ReadLast fail", call(c, "ReadLast", &oam.ReadLastRequest{Path: "fail:metadata"}, &rl),
		codes.Unknown, `Others("metadata")`)
	err := call(c, "ReadLast", &oam.ReadLastRequest{Path: "big"}, &rl)
	if st, _ := status.FromError(err); err == nil || st.Code() != codes.ResourceExhausted ||
		!strings.HasSuffix(st.Message(), "exceeds maximum message size of 4194304") {
		fail("ReadLast too big: %v", err)
	}

	var v oam.GetVersionResponse
	if expectOK("GetVersion", call(c, "GetVersion", &oam.Empty{}, &v)) && v.AgentVersion != "fake-1.0" {
		fail("GetVersion %q", v.AgentVersion)
	}
	expectOK("switch version to failing", call(c, "RunCommand", &oam.RunCommandRequest{Command: "version-fails"}, &rc))
	expectStatus("GetVersion fail", call(c, "GetVersion", &oam.Empty{}, &v), codes.Unknown, `Others("no version")`)
}

// A method the service does not have, and a service that does not exist.
func unknownMethod(socket, _ string) {
	c := dial(socket)
	defer c.Close()
	var empty oam.Empty
	expectStatus("CopyFiles", c.Call(context.Background(), service, "CopyFiles", &oam.Empty{}, &empty),
		codes.InvalidArgument, "/oam.AgentService/CopyFiles does not exist")
	expectStatus("other service", c.Call(context.Background(), "oam.Other", "GetVersion", &oam.Empty{}, &empty),
		codes.InvalidArgument, "/oam.Other/GetVersion does not exist")
	var v oam.GetVersionResponse
	expectOK("GetVersion after", call(c, "GetVersion", &oam.Empty{}, &v))
}

// waitUntilWaiting polls the fake until a "wait" call is in progress.
func waitUntilWaiting(c *ttrpc.Client) bool {
	deadline := time.Now().Add(30 * time.Second)
	for time.Now().Before(deadline) {
		var rc oam.RunCommandResponse
		if err := call(c, "RunCommand", &oam.RunCommandRequest{Command: "waiting?"}, &rc); err != nil {
			fail("waiting?: %v", err)
			return false
		}
		if rc.Output == "yes" {
			return true
		}
		time.Sleep(time.Millisecond)
	}
	fail("the wait call never started")
	return false
}

// A slow call, then a fast one on the same connection: the fast answer
// arrives first. The slow call ("wait") ends only once "release" arrives,
// which is sent after the fast answer came back.
func fakeOrder(socket, _ string) {
	c := dial(socket)
	defer c.Close()
	slow := make(chan error, 1)
	var slowResp oam.RunCommandResponse
	go func() { slow <- call(c, "RunCommand", &oam.RunCommandRequest{Command: "wait"}, &slowResp) }()
	if !waitUntilWaiting(c) {
		return
	}
	var v oam.GetVersionResponse
	expectOK("fast GetVersion", call(c, "GetVersion", &oam.Empty{}, &v))
	select {
	case err := <-slow:
		fail("slow call finished before release: %v", err)
	default:
	}
	var rc oam.RunCommandResponse
	expectOK("release", call(c, "RunCommand", &oam.RunCommandRequest{Command: "release"}, &rc))
	if expectOK("slow call", <-slow) && slowResp.Output != "waited" {
		fail("slow call output %q", slowResp.Output)
	}
}

// Many calls at once from several connections and goroutines; each answer
// must match its own request.
func concurrent(socket, _ string) {
	const conns, workers, calls = 4, 16, 25
	var wg sync.WaitGroup
	var mu sync.Mutex
	for i := 0; i < conns; i++ {
		c := dial(socket)
		defer c.Close()
		for w := 0; w < workers; w++ {
			wg.Add(1)
			go func(i, w int) {
				defer wg.Done()
				for k := 0; k < calls; k++ {
					want := fmt.Sprintf("c%d-w%d-k%d", i, w, k)
					var rc oam.RunCommandResponse
					err := call(c, "RunCommand", &oam.RunCommandRequest{Command: want}, &rc)
					mu.Lock()
					if err != nil {
						fail("%s: %v", want, err)
					} else if rc.Output != want {
						fail("%s: answered %q", want, rc.Output)
					}
					mu.Unlock()
				}
			}(i, w)
		}
	}
	wg.Wait()
}

// A client hangs up while its call runs; the server carries on.
func hangup(socket, _ string) {
	a := dial(socket)
	done := make(chan error, 1)
	go func() {
		var rc oam.RunCommandResponse
		done <- call(a, "RunCommand", &oam.RunCommandRequest{Command: "wait"}, &rc)
	}()
	if !waitUntilWaiting(a) {
		return
	}
	a.Close()
	if err := <-done; err == nil {
		fail("call on a closed client succeeded")
	}
	b := dial(socket)
	defer b.Close()
	var v oam.GetVersionResponse
	var rc oam.RunCommandResponse
	expectOK("release from b", call(b, "RunCommand", &oam.RunCommandRequest{Command: "release"}, &rc))
	expectOK("GetVersion on b", call(b, "GetVersion", &oam.Empty{}, &v))
}

// badCopyFile encodes field 3 (file_size, a varint) as a string.
type badCopyFile struct {
	Dir      string `protobuf:"bytes,1,opt,name=dir,proto3"`
	FileSize string `protobuf:"bytes,3,opt,name=file_size,proto3"`
}

func (m *badCopyFile) Reset()         { *m = badCopyFile{} }
func (m *badCopyFile) String() string { return "badCopyFile" }
func (*badCopyFile) ProtoMessage()    {}

// A payload that does not decode: no answer, the connection is closed.
func badPayload(socket, _ string) {
	c := dial(socket)
	defer c.Close()
	var empty oam.Empty
	err := call(c, "CopyFile", &badCopyFile{Dir: "/tmp", FileSize: "12"}, &empty)
	if err == nil {
		fail("bad payload answered with success")
	} else if _, isStatus := status.FromError(err); isStatus && status.Code(err) != codes.Unknown {
		fail("bad payload answered with a status: %v", err)
	} else if err != ttrpc.ErrClosed {
		fail("bad payload: got %v, want %v", err, ttrpc.ErrClosed)
	}
	// Another connection is served as usual.
	d := dial(socket)
	defer d.Close()
	var v oam.GetVersionResponse
	expectOK("GetVersion on a new connection", call(d, "GetVersion", &oam.Empty{}, &v))
}

// Against the real agent: the operations end to end. ARG is a scratch
// directory; the agent's version is read from the environment of the test.
func agent(socket, dir string) {
	c := dial(socket)
	defer c.Close()

	var v oam.GetVersionResponse
	if expectOK("GetVersion", call(c, "GetVersion", &oam.Empty{}, &v)) && v.AgentVersion != os.Getenv("AGENT_VERSION") {
		fail("GetVersion %q, want %q", v.AgentVersion, os.Getenv("AGENT_VERSION"))
	}

	var rc oam.RunCommandResponse
	if expectOK("RunCommand echo", call(c, "RunCommand", &oam.RunCommandRequest{Command: "echo hi"}, &rc)) && rc.Output != "hi\n" {
		fail("RunCommand echo: %q", rc.Output)
	}
	expectStatus("RunCommand stderr", call(c, "RunCommand", &oam.RunCommandRequest{Command: "echo x >&2"}, &rc),
		codes.Unknown, `Others("exec cmd error. exit status: 0\nx\n")`)

	var rce oam.RunCommandExtResponse
	if expectOK("RunCommandExt", call(c, "RunCommandExt", &oam.RunCommandExtRequest{Command: "sh", Args: []string{"-c", "echo out; echo err >&2; exit 3"}}, &rce)) {
		if rce.ExitCode != 3 || rce.Stdout != "out\n" || rce.Stderr != "err\n" {
			fail("RunCommandExt: %+v", rce)
		}
	}

	// Three chunks, then read back by offset and from the end.
	var empty oam.Empty
	sub := filepath.Join(dir, "a", "b")
	chunks := []string{"hello ", "chunked ", "world"}
	off := 0
	for i, ch := range chunks {
		expectOK(fmt.Sprintf("CopyFile chunk %d", i), call(c, "CopyFile", &oam.CopyFileRequest{
			Dir: sub, FileName: "f.txt", FileSize: 19, Offset: int64(off), Data: []byte(ch)}, &empty))
		off += len(ch)
	}
	target := filepath.Join(sub, "f.txt")
	var rfo oam.ReadFileByOffsetResponse
	if expectOK("ReadFileByOffset", call(c, "ReadFileByOffset", &oam.ReadFileByOffsetRequest{Path: target, Offset: 6, Length: 100}, &rfo)) {
		if rfo.FileSize != 19 || string(rfo.Data) != "chunked world" {
			fail("ReadFileByOffset: %d %q", rfo.FileSize, rfo.Data)
		}
	}
	var rl oam.ReadLastResponse
	if expectOK("ReadLast", call(c, "ReadLast", &oam.ReadLastRequest{Path: target, Length: 5}, &rl)) && string(rl.Data) != "world" {
		fail("ReadLast: %q", rl.Data)
	}
	missing := filepath.Join(dir, "missing")
	expectStatus("ReadFileByOffset missing", call(c, "ReadFileByOffset", &oam.ReadFileByOffsetRequest{Path: missing, Length: 1}, &rfo),
		codes.Unknown, `Others("\"`+missing+`\" is not a valid file or it does not exists in guest")`)

	// A slow command, then a fast call: the fast answer comes first. The
	// slow one ends once the flag file exists, created after the fast answer.
	flag := filepath.Join(dir, "flag")
	started := filepath.Join(dir, "started")
	slow := make(chan error, 1)
	var slowResp oam.RunCommandResponse
	go func() {
		slow <- call(c, "RunCommand", &oam.RunCommandRequest{
			Command: "touch '" + started + "'; while [ ! -e '" + flag + "' ]; do sleep 0.01; done; echo slow"}, &slowResp)
	}()
	for deadline := time.Now().Add(30 * time.Second); ; time.Sleep(time.Millisecond) {
		if _, err := os.Stat(started); err == nil {
			break
		}
		if time.Now().After(deadline) {
			fail("the slow command never started")
			return
		}
	}
	expectOK("fast GetVersion", call(c, "GetVersion", &oam.Empty{}, &v))
	select {
	case <-slow:
		fail("slow command answered before the flag existed")
	default:
	}
	if err := os.WriteFile(flag, nil, 0o644); err != nil {
		fail("create flag: %v", err)
	}
	if expectOK("slow RunCommand", <-slow) && strings.TrimSpace(slowResp.Output) != "slow" {
		fail("slow output %q", slowResp.Output)
	}
}
