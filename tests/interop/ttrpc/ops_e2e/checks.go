package main

import (
	"bytes"
	"fmt"
	"os"
	"path/filepath"
	"strings"

	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"

	"opse2e/oam"
	"opse2e/ostrelagent"
)

// The agent's answer limit: the most data or error text one answer carries.
const answerLimit = 4194304 - 64*1024

var failures int

func fail(format string, args ...interface{}) {
	failures++
	fmt.Fprintf(os.Stderr, "FAIL: "+format+"\n", args...)
}

// expectStatus checks that err is a status with the code and, when message
// is not empty, that its message contains message.
func expectStatus(name string, err error, code codes.Code, message string) {
	st, ok := status.FromError(err)
	if err == nil || !ok {
		fail("%s: want code %v, got %v", name, code, err)
		return
	}
	if st.Code() != code || !strings.Contains(st.Message(), message) {
		fail("%s: want code %v with %q, got code %v %q", name, code, message, st.Code(),
			truncate(st.Message()))
	}
}

func truncate(s string) string {
	if len(s) > 300 {
		return s[:300] + "..."
	}
	return s
}

func runChecks(a *ostrelagent.Agent, dir, version string) int {
	checkVersion(a, version)
	checkCopyAndRead(a, dir)
	checkLimits(a, dir)
	checkErrorTexts(a)
	if failures > 0 {
		fmt.Fprintf(os.Stderr, "%d check(s) failed\n", failures)
		return 1
	}
	fmt.Println("all checks passed")
	return 0
}

func checkVersion(a *ostrelagent.Agent, version string) {
	var v oam.GetVersionResponse
	if err := a.Call("GetVersion", &oam.Empty{}, &v); err != nil || v.AgentVersion != version {
		fail("GetVersion: %v %q", err, v.AgentVersion)
	}
}

// A 6 MiB file in three chunks, then read back with a length larger than one
// answer can carry: the agent answers at most the limit and the client goes on.
func checkCopyAndRead(a *ostrelagent.Agent, dir string) {
	data := make([]byte, 6<<20)
	for i := range data {
		data[i] = byte(i * 7)
	}
	target := filepath.Join(dir, "copied")
	chunk := 2 << 20
	for off := 0; off < len(data); off += chunk {
		req := &oam.CopyFileRequest{Dir: target, FileName: "file.bin", FileSize: int64(len(data)),
			Offset: int64(off), Data: data[off : off+chunk]}
		if err := a.Call("CopyFile", req, &oam.Empty{}); err != nil {
			fail("CopyFile at %d: %v", off, err)
			return
		}
	}
	path := filepath.Join(target, "file.bin")
	var got []byte
	for len(got) < len(data) {
		var r oam.ReadFileByOffsetResponse
		err := a.Call("ReadFileByOffset", &oam.ReadFileByOffsetRequest{Path: path, Length: 16 << 20,
			Offset: uint64(len(got))}, &r)
		if err != nil || len(r.Data) == 0 || len(r.Data) > answerLimit || r.FileSize != uint64(len(data)) {
			fail("ReadFileByOffset at %d: %v, %d bytes, size %d", len(got), err, len(r.Data), r.FileSize)
			return
		}
		got = append(got, r.Data...)
	}
	if !bytes.Equal(got, data) {
		fail("read back differs from what was copied")
	}
}

// Answers that would not fit one frame come back as code 8 with the agent's
// own text, and the connection keeps serving.
func checkLimits(a *ostrelagent.Agent, dir string) {
	limit := fmt.Sprintf("answer limit of %d bytes", answerLimit)
	over := fmt.Sprint(answerLimit + 1)
	var out oam.RunCommandResponse
	err := a.Call("RunCommand", &oam.RunCommandRequest{Command: "head -c " + over + " /dev/zero"}, &out)
	expectStatus("RunCommand over the limit", err, codes.ResourceExhausted, limit)
	err = a.Call("RunCommandExt", &oam.RunCommandExtRequest{Command: "head",
		Args: []string{"-c", over, "/dev/zero"}}, &oam.RunCommandExtResponse{})
	expectStatus("RunCommandExt over the limit", err, codes.ResourceExhausted, limit)
	err = a.Call("RunCommand", &oam.RunCommandRequest{Command: "head -c 3000000 /dev/zero | tr '\\0' '\\n' >&2"}, &out)
	expectStatus("RunCommand error text over the limit", err, codes.ResourceExhausted, limit)
	err = a.Call("ReadLast", &oam.ReadLastRequest{Path: "/dev/zero", Length: 10}, &oam.ReadLastResponse{})
	expectStatus("ReadLast /dev/zero", err, codes.ResourceExhausted, limit)

	// Exactly at the limit still fits one frame.
	err = a.Call("RunCommand", &oam.RunCommandRequest{Command: fmt.Sprintf("head -c %d /dev/zero", answerLimit)}, &out)
	if err != nil || len(out.Output) != answerLimit {
		fail("RunCommand at the limit: %v, %d bytes", err, len(out.Output))
	}
	var last oam.ReadLastResponse
	err = a.Call("ReadLast", &oam.ReadLastRequest{Path: filepath.Join(dir, "copied", "file.bin"), Length: answerLimit}, &last)
	if err != nil || len(last.Data) != answerLimit {
		fail("ReadLast at the limit: %v, %d bytes", err, len(last.Data))
	}
	out = oam.RunCommandResponse{}
	if err := a.Call("RunCommand", &oam.RunCommandRequest{Command: "echo hi"}, &out); err != nil || out.Output != "hi\n" {
		fail("RunCommand after the limits: %v %q", err, out.Output)
	}
}

func checkErrorTexts(a *ostrelagent.Agent) {
	err := a.Call("RunCommand", &oam.RunCommandRequest{Command: "echo x >&2"}, &oam.RunCommandResponse{})
	expectStatus("RunCommand stderr", err, codes.Unknown, `Others("exec cmd error. exit status: 0\nx\n")`)
	err = a.Call("RunCommandExt", &oam.RunCommandExtRequest{Command: "no such program"}, &oam.RunCommandExtResponse{})
	expectStatus("RunCommandExt not found", err, codes.Unknown,
		`Others("cannot exec cmd: no such program args: [] error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }")`)
	err = a.Call("ReadLast", &oam.ReadLastRequest{Path: "/nonexistent/x", Length: 1}, &oam.ReadLastResponse{})
	expectStatus("ReadLast missing", err, codes.Unknown,
		`Others("metadata\n\nCaused by:\n    No such file or directory (os error 2)")`)
	var ext oam.RunCommandExtResponse
	err = a.Call("RunCommandExt", &oam.RunCommandExtRequest{Command: "sh",
		Args: []string{"-c", "printf out; printf '\\377' >&2; exit 3"}}, &ext)
	if err != nil || ext.ExitCode != 3 || ext.Stdout != "out" || ext.Stderr != "\uFFFD" {
		fail("RunCommandExt: %v %+v", err, ext)
	}
}
