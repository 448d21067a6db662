package main

import (
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"time"

	"opsbench/oam"
	"opsbench/ostrelagent"
)

// runBench copies mib MiB through the agent in 1 MiB CopyFile calls and reads
// them back in 1 MiB ReadFileByOffset calls, against dd with 1 MiB blocks.
// Each figure is the best of three runs.
func runBench(a *ostrelagent.Agent, dir string, mib int) int {
	const chunk = 1 << 20
	data := make([]byte, mib*chunk)
	x := uint64(0x9E3779B97F4A7C15)
	for i := 0; i+8 <= len(data); i += 8 {
		x ^= x << 13
		x ^= x >> 7
		x ^= x << 17
		for k := 0; k < 8; k++ {
			data[i+k] = byte(x >> (8 * k))
		}
	}
	src := filepath.Join(dir, "src.bin")
	if err := os.WriteFile(src, data, 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	copyOnce := func() (time.Duration, error) {
		start := time.Now()
		for off := 0; off < len(data); off += chunk {
			req := &oam.CopyFileRequest{Dir: dir, FileName: "copy.bin", FileSize: int64(len(data)),
				Offset: int64(off), Data: data[off : off+chunk]}
			if err := a.Call("CopyFile", req, &oam.Empty{}); err != nil {
				return 0, err
			}
		}
		return time.Since(start), nil
	}
	readOnce := func() (time.Duration, error) {
		start := time.Now()
		path := filepath.Join(dir, "copy.bin")
		for got := 0; got < len(data); {
			var r oam.ReadFileByOffsetResponse
			err := a.Call("ReadFileByOffset", &oam.ReadFileByOffsetRequest{Path: path, Length: chunk,
				Offset: uint64(got)}, &r)
			if err != nil {
				return 0, err
			}
			if len(r.Data) == 0 {
				return 0, fmt.Errorf("no data at %d", got)
			}
			got += len(r.Data)
		}
		return time.Since(start), nil
	}
	dd := func(args ...string) func() (time.Duration, error) {
		return func() (time.Duration, error) {
			start := time.Now()
			err := exec.Command("dd", append(args, "bs=1M", "status=none")...).Run()
			return time.Since(start), err
		}
	}
	rows := []struct {
		name    string
		ours    func() (time.Duration, error)
		against func() (time.Duration, error)
	}{
		{"CopyFile via agent, 1 MiB chunks", copyOnce, dd("if="+src, "of="+filepath.Join(dir, "dd.bin"))},
		{"ReadFileByOffset via agent, 1 MiB", readOnce, dd("if="+filepath.Join(dir, "copy.bin"), "of=/dev/null")},
	}
	for _, row := range rows {
		ours, err1 := best(row.ours)
		theirs, err2 := best(row.against)
		if err1 != nil || err2 != nil {
			fmt.Fprintln(os.Stderr, row.name, err1, err2)
			return 1
		}
		mibs := func(d time.Duration) float64 { return float64(mib) / d.Seconds() }
		fmt.Printf("%-36s %8.1f MiB/s   dd %8.1f MiB/s   ratio %.2f\n", row.name, mibs(ours),
			mibs(theirs), theirs.Seconds()/ours.Seconds())
	}
	return 0
}

func best(run func() (time.Duration, error)) (time.Duration, error) {
	var b time.Duration
	for i := 0; i < 3; i++ {
		d, err := run()
		if err != nil {
			return 0, err
		}
		if i == 0 || d < b {
			b = d
		}
	}
	return b, nil
}
