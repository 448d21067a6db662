// grpc_go_client: interop checks of the server with the grpc-go client.
// Usage: grpc_go_client SOCKET_PATH. Exits 1 after printing every failed
// check. Messages are encoded by hand and sent through a raw codec, so no
// code generation is needed.
package main

import (
	"bytes"
	"context"
	"fmt"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	_ "google.golang.org/grpc/encoding/gzip"
	"google.golang.org/grpc/status"
)

const svc = "/v1.IPVSService/"

// rawCodec sends and receives message bytes as they are.
type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*(v.(*[]byte)) = append([]byte(nil), data...)
	return nil
}
func (rawCodec) Name() string { return "proto" }

func varint(n uint64) []byte {
	var out []byte
	for n >= 0x80 {
		out = append(out, byte(n)|0x80)
		n >>= 7
	}
	return append(out, byte(n))
}

func field(num int, b []byte) []byte { // length-delimited field
	out := varint(uint64(num<<3 | 2))
	out = append(out, varint(uint64(len(b)))...)
	return append(out, b...)
}

func uintField(num int, v uint64) []byte { return append(varint(uint64(num<<3)), varint(v)...) }

var failures int

func check(ok bool, format string, args ...interface{}) {
	if !ok {
		failures++
		fmt.Printf("FAIL: "+format+"\n", args...)
	}
}

func dial(path string) *grpc.ClientConn {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	cc, err := grpc.DialContext(ctx, "passthrough:///unix", grpc.WithInsecure(), grpc.WithBlock(),
		grpc.WithContextDialer(func(ctx context.Context, _ string) (net.Conn, error) {
			var d net.Dialer
			return d.DialContext(ctx, "unix", path)
		}))
	if err != nil {
		fmt.Println("dial:", err)
		os.Exit(1)
	}
	return cc
}

func call(cc *grpc.ClientConn, method string, req []byte, timeout time.Duration, opts ...grpc.CallOption) ([]byte, error) {
	ctx, cancel := context.WithTimeout(context.Background(), timeout)
	defer cancel()
	var resp []byte
	opts = append(opts, grpc.ForceCodec(rawCodec{}), grpc.MaxCallRecvMsgSize(1<<30))
	err := cc.Invoke(ctx, method, &req, &resp, opts...)
	return resp, err
}

func expectStatus(cc *grpc.ClientConn, method string, req []byte, code codes.Code, msg string, opts ...grpc.CallOption) {
	_, err := call(cc, method, req, 30*time.Second, opts...)
	st, _ := status.FromError(err)
	check(st.Code() == code, "%s: code %v, want %v (%q)", method, st.Code(), code, st.Message())
	if strings.HasSuffix(msg, "*") {
		check(strings.HasPrefix(st.Message(), strings.TrimSuffix(msg, "*")), "%s: message %q, want %q", method, st.Message(), msg)
	} else {
		check(st.Message() == msg, "%s: message %q, want %q", method, st.Message(), msg)
	}
}

func main() {
	path := os.Args[1]
	cc := dial(path)
	defer cc.Close()

	// Successful typed calls.
	vs := append(append(field(1, []byte("192.168.7.1")), field(2, []byte("UDP"))...), uintField(3, 53)...)
	_, err := call(cc, svc+"NewService", field(1, vs), 30*time.Second)
	check(err == nil, "NewService: %v", err)
	resp, err := call(cc, svc+"GetService", field(1, field(1, []byte("192.168.7.1"))), 30*time.Second)
	check(err == nil && bytes.Equal(resp, field(1, vs)), "GetService: %x %v", resp, err)
	resp, err = call(cc, svc+"SetMultiNICSupport", uintField(1, 1), 30*time.Second)
	check(err == nil && bytes.Equal(resp, uintField(1, 1)), "SetMultiNICSupport(true): %x %v", resp, err)
	resp, err = call(cc, svc+"SetMultiNICSupport", nil, 30*time.Second)
	check(err == nil && len(resp) == 0, "SetMultiNICSupport(false): %x %v", resp, err)

	// The failure table, and what grpc-go adds on top (compression).
	expectStatus(cc, svc+"NewService", []byte{0x0a, 0x05, 0x0a}, codes.Internal, "grpc: error unmarshalling request: *")
	expectStatus(cc, "/foo", nil, codes.ResourceExhausted, `malformed method name: "/foo"`)
	expectStatus(cc, "/other.Svc/NewService", nil, codes.Unimplemented, "unknown service other.Svc")
	expectStatus(cc, svc+"Nope", nil, codes.Unimplemented, "unknown method Nope for service v1.IPVSService")
	expectStatus(cc, svc+"NewService", nil, codes.Unknown, "convert to ipvs service: virtual server should not be empty")
	expectStatus(cc, svc+"GetServiceList", nil, codes.Unknown, "not implemented")
	text := "del dest: bad \"x\"\n100% caf\u00e9 \u2603"
	expectStatus(cc, svc+"DelDestination", field(2, field(1, []byte(text))), codes.Unknown, text)
	expectStatus(cc, svc+"Flush", nil, codes.Unimplemented, `grpc: Decompressor is not installed for grpc-encoding "gzip"`,
		grpc.UseCompressor("gzip"))

	// Sizes: over 4 MiB in is refused, big answers go out.
	big := field(1, field(1, bytes.Repeat([]byte("x"), 4<<20)))
	expectStatus(cc, svc+"NewService", big, codes.ResourceExhausted,
		fmt.Sprintf("grpc: received message larger than max (%d vs. 4194304)", len(big)))
	resp, err = call(cc, svc+"GetDestinations", field(1, uintField(3, 60000)), 60*time.Second)
	check(err == nil && len(resp) > 4<<20, "GetDestinations(60000): %d bytes, %v", len(resp), err)

	// Many calls at once on one connection, and on many connections.
	var wg sync.WaitGroup
	var mu sync.Mutex
	errs := 0
	for i := 0; i < 300; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			want := uintField(1, uint64(i%2))
			if i%2 == 0 {
				want = nil
			}
			r, err := call(cc, svc+"SetMultiNICSupport", want, 60*time.Second)
			if err != nil || !bytes.Equal(r, want) {
				mu.Lock()
				errs++
				mu.Unlock()
			}
		}(i)
	}
	for c := 0; c < 20; c++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			cc2 := dial(path)
			defer cc2.Close()
			for j := 0; j < 10; j++ {
				r, err := call(cc2, svc+"GetDestinations", field(1, uintField(3, 2)), 60*time.Second)
				if err != nil || len(r) == 0 {
					mu.Lock()
					errs++
					mu.Unlock()
				}
			}
		}()
	}
	wg.Wait()
	check(errs == 0, "concurrent calls: %d failed", errs)

	// A deadline that passes mid-call cancels it; the connection goes on.
	_, err = call(cc, svc+"UpdateService", field(1, field(4, []byte("block"))), 300*time.Millisecond)
	check(status.Code(err) == codes.DeadlineExceeded, "blocked UpdateService: %v", err)
	_, err = call(cc, svc+"Flush", nil, 30*time.Second)
	check(err == nil, "Flush after cancel: %v", err)

	if failures > 0 {
		os.Exit(1)
	}
	fmt.Println("all grpc-go checks passed")
}
