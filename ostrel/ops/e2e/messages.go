package main

// Messages of package oam, written by hand with protobuf struct tags; the
// ttrpc client's codec marshals them by reflection.

type Empty struct{}

type CopyFileRequest struct {
	Dir      string `protobuf:"bytes,1,opt,name=dir,proto3"`
	FileName string `protobuf:"bytes,2,opt,name=file_name,proto3"`
	FileSize int64  `protobuf:"varint,3,opt,name=file_size,proto3"`
	Offset   int64  `protobuf:"varint,4,opt,name=offset,proto3"`
	Data     []byte `protobuf:"bytes,5,opt,name=data,proto3"`
}

type ReadFileByOffsetRequest struct {
	Path   string `protobuf:"bytes,1,opt,name=path,proto3"`
	Length uint64 `protobuf:"varint,2,opt,name=length,proto3"`
	Offset uint64 `protobuf:"varint,3,opt,name=offset,proto3"`
}

type ReadFileByOffsetResponse struct {
	FileSize uint64 `protobuf:"varint,1,opt,name=file_size,proto3"`
	Data     []byte `protobuf:"bytes,2,opt,name=data,proto3"`
}

type RunCommandRequest struct {
	Command string `protobuf:"bytes,1,opt,name=command,proto3"`
}

type RunCommandResponse struct {
	Output string `protobuf:"bytes,1,opt,name=output,proto3"`
}

type RunCommandExtRequest struct {
	Command string   `protobuf:"bytes,1,opt,name=command,proto3"`
	Args    []string `protobuf:"bytes,2,rep,name=args,proto3"`
}

type RunCommandExtResponse struct {
	ExitCode int32  `protobuf:"varint,1,opt,name=exit_code,proto3"`
	Stdout   string `protobuf:"bytes,2,opt,name=stdout,proto3"`
	Stderr   string `protobuf:"bytes,3,opt,name=stderr,proto3"`
}

type ReadLastRequest struct {
	Path   string `protobuf:"bytes,1,opt,name=path,proto3"`
	Length uint64 `protobuf:"varint,2,opt,name=length,proto3"`
}

type ReadLastResponse struct {
	Data []byte `protobuf:"bytes,1,opt,name=data,proto3"`
}

type GetVersionResponse struct {
	AgentVersion string `protobuf:"bytes,1,opt,name=agent_version,proto3"`
}

func (m *Empty) Reset()                   { *m = Empty{} }
func (m *Empty) String() string           { return "Empty" }
func (*Empty) ProtoMessage()              {}
func (m *CopyFileRequest) Reset()         { *m = CopyFileRequest{} }
func (m *CopyFileRequest) String() string { return "CopyFileRequest" }
func (*CopyFileRequest) ProtoMessage()    {}
func (m *ReadFileByOffsetRequest) Reset() { *m = ReadFileByOffsetRequest{} }
func (m *ReadFileByOffsetRequest) String() string {
	return "ReadFileByOffsetRequest"
}
func (*ReadFileByOffsetRequest) ProtoMessage() {}
func (m *ReadFileByOffsetResponse) Reset()     { *m = ReadFileByOffsetResponse{} }
func (m *ReadFileByOffsetResponse) String() string {
	return "ReadFileByOffsetResponse"
}
func (*ReadFileByOffsetResponse) ProtoMessage() {}
func (m *RunCommandRequest) Reset()             { *m = RunCommandRequest{} }
func (m *RunCommandRequest) String() string     { return "RunCommandRequest" }
func (*RunCommandRequest) ProtoMessage()        {}
func (m *RunCommandResponse) Reset()            { *m = RunCommandResponse{} }
func (m *RunCommandResponse) String() string    { return "RunCommandResponse" }
func (*RunCommandResponse) ProtoMessage()       {}
func (m *RunCommandExtRequest) Reset()          { *m = RunCommandExtRequest{} }
func (m *RunCommandExtRequest) String() string  { return "RunCommandExtRequest" }
func (*RunCommandExtRequest) ProtoMessage()     {}
func (m *RunCommandExtResponse) Reset()         { *m = RunCommandExtResponse{} }
func (m *RunCommandExtResponse) String() string { return "RunCommandExtResponse" }
func (*RunCommandExtResponse) ProtoMessage()    {}
func (m *ReadLastRequest) Reset()               { *m = ReadLastRequest{} }
func (m *ReadLastRequest) String() string       { return "ReadLastRequest" }
func (*ReadLastRequest) ProtoMessage()          {}
func (m *ReadLastResponse) Reset()              { *m = ReadLastResponse{} }
func (m *ReadLastResponse) String() string      { return "ReadLastResponse" }
func (*ReadLastResponse) ProtoMessage()         {}
func (m *GetVersionResponse) Reset()            { *m = GetVersionResponse{} }
func (m *GetVersionResponse) String() string    { return "GetVersionResponse" }
func (*GetVersionResponse) ProtoMessage()       {}
