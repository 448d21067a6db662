// ipvspeer: a v1.IPVSService server on grpc-go, reached through a
// hashicorp yamux server session on each connection to a Unix socket, the
// way balsard is reached through the guest's serial port. Serves a fixed
// table, one error and the multi-NIC switch, for testing balsactl's yamux
// and gRPC client roles against implementations of their own.
//
//	ipvspeer SOCKET
package main

import (
	"fmt"
	"net"
	"os"

	"github.com/golang/protobuf/proto"
	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"

	ipvsv1 "ipvspeer/ipvsv1"
)

type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error)      { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error { *(v.(*[]byte)) = append([]byte(nil), data...); return nil }
func (rawCodec) String() string                             { return "proto" }
func (rawCodec) Name() string                               { return "proto" }

func table() *ipvsv1.GetServiceListResponse {
	return &ipvsv1.GetServiceListResponse{Sl: &ipvsv1.ServiceList{Si: []*ipvsv1.ServiceItem{{
		Vs: &ipvsv1.VirtualServer{Address: "10.96.0.1", Protocol: "TCP", Port: 443, Scheduler: "rr"},
		Rs: []*ipvsv1.RealServer{
			{Address: "192.168.0.10", Port: 6443, Weight: 1, ActiveConn: 7, InactiveConn: 2},
			{Address: "192.168.0.11", Port: 6443, Weight: 2},
		},
	}}}}
}

func handle(srv interface{}, stream grpc.ServerStream) error {
	method, _ := grpc.MethodFromServerStream(stream)
	var in []byte
	if err := stream.RecvMsg(&in); err != nil {
		return err
	}
	var out proto.Message
	switch method {
	case "/v1.IPVSService/GetServiceList":
		out = table()
	case "/v1.IPVSService/NewService":
		return status.Error(codes.Unknown, "file exists")
	case "/v1.IPVSService/SetMultiNICSupport":
		var req ipvsv1.SetMultiNICSupportRequest
		if err := proto.Unmarshal(in, &req); err != nil {
			return err
		}
		out = &ipvsv1.SetMultiNICSupportResponse{Result: req.Enable}
	default:
		return status.Errorf(codes.Unimplemented, "unknown method %s", method)
	}
	b, err := proto.Marshal(out)
	if err != nil {
		return err
	}
	return stream.SendMsg(&b)
}

// listener hands the streams of every yamux session to the gRPC server.
type listener struct {
	base  net.Listener
	conns chan net.Conn
}

func (l *listener) Accept() (net.Conn, error) {
	c, ok := <-l.conns
	if !ok {
		return nil, fmt.Errorf("closed")
	}
	return c, nil
}
func (l *listener) Close() error   { return l.base.Close() }
func (l *listener) Addr() net.Addr { return l.base.Addr() }

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: ipvspeer SOCKET")
		os.Exit(2)
	}
	base, err := net.Listen("unix", os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	l := &listener{base: base, conns: make(chan net.Conn)}
	go func() {
		for {
			c, err := base.Accept()
			if err != nil {
				close(l.conns)
				return
			}
			cfg := yamux.DefaultConfig()
			cfg.LogOutput = os.Stderr
			session, err := yamux.Server(c, cfg)
			if err != nil {
				c.Close()
				continue
			}
			go func() {
				for {
					s, err := session.Accept()
					if err != nil {
						return
					}
					l.conns <- s
				}
			}()
		}
	}()
	s := grpc.NewServer(grpc.CustomCodec(rawCodec{}), grpc.UnknownServiceHandler(handle))
	fmt.Println("ready")
	if err := s.Serve(l); err != nil {
		fmt.Fprintln(os.Stderr, err)
	}
}
