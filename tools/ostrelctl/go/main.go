// ttrpc_peer: an oam.AgentService server on the containerd ttrpc Go
// library, for testing ostrelctl's ttrpc client against a ttrpc
// implementation of its own. File calls act on real files (a file named
// corrupt.bin is stored with its fourth byte flipped); the command calls
// answer fixed, recognisable results.
//
//	ttrpc_peer SOCKET
package main

import (
	"context"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strings"

	"github.com/containerd/ttrpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"

	"ttrpcpeer/oam"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: ttrpc_peer SOCKET")
		os.Exit(2)
	}
	lis, err := net.Listen("unix", os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	s, err := ttrpc.NewServer()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	s.Register("oam.AgentService", map[string]ttrpc.Method{
		"GetVersion": func(ctx context.Context, unmarshal func(interface{}) error) (interface{}, error) {
			var req oam.Empty
			if err := unmarshal(&req); err != nil {
				return nil, err
			}
			return &oam.GetVersionResponse{AgentVersion: "go-ttrpc-peer"}, nil
		},
		"RunCommandExt": func(ctx context.Context, unmarshal func(interface{}) error) (interface{}, error) {
			var req oam.RunCommandExtRequest
			if err := unmarshal(&req); err != nil {
				return nil, err
			}
			return &oam.RunCommandExtResponse{
				ExitCode: 42,
				Stdout:   req.Command + "|" + strings.Join(req.Args, "|") + "\n",
				Stderr:   "to stderr\n",
			}, nil
		},
		"RunCommand": func(ctx context.Context, unmarshal func(interface{}) error) (interface{}, error) {
			var req oam.RunCommandRequest
			if err := unmarshal(&req); err != nil {
				return nil, err
			}
			return nil, status.Errorf(codes.Unknown, "refused %q", req.Command)
		},
		"CopyFile": func(ctx context.Context, unmarshal func(interface{}) error) (interface{}, error) {
			var req oam.CopyFileRequest
			if err := unmarshal(&req); err != nil {
				return nil, err
			}
			flags := os.O_WRONLY | os.O_CREATE
			if req.Offset == 0 {
				flags |= os.O_TRUNC
			}
			f, err := os.OpenFile(filepath.Join(req.Dir, req.FileName), flags, 0o644)
			if err != nil {
				return nil, err
			}
			defer f.Close()
			data := req.Data
			if req.FileName == "corrupt.bin" && req.Offset == 0 && len(data) > 3 {
				// Stores a wrong byte, so a verifying client must notice.
				data = append([]byte(nil), data...)
				data[3] ^= 0xff
			}
			if _, err := f.WriteAt(data, req.Offset); err != nil {
				return nil, err
			}
			return &oam.Empty{}, nil
		},
		"ReadFileByOffset": func(ctx context.Context, unmarshal func(interface{}) error) (interface{}, error) {
			var req oam.ReadFileByOffsetRequest
			if err := unmarshal(&req); err != nil {
				return nil, err
			}
			data, err := os.ReadFile(req.Path)
			if err != nil {
				return nil, err
			}
			resp := &oam.ReadFileByOffsetResponse{FileSize: uint64(len(data))}
			if req.Offset < uint64(len(data)) {
				end := req.Offset + req.Length
				if end > uint64(len(data)) {
					end = uint64(len(data))
				}
				resp.Data = data[req.Offset:end]
			}
			return resp, nil
		},
	})
	fmt.Println("ready")
	if err := s.Serve(context.Background(), lis); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
