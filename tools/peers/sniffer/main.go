// Command sniffer stands in for the sniffer agent in the agent's tests and benchmarks: it
// writes QuerySample records to the agent's Unix socket as one encoding/gob stream, exactly
// as the sniffer does (gob.NewEncoder(conn), then Encode(&sample) per record).
//
// Usage:
//
//	sniffer send -socket PATH [-in FILE] [-repeat N] [-rate R] [-hold] [-wait D]
//	    Sends the records of FILE (default: standard input) and prints "SENT <n>".
//	    -repeat N sends them N times; -rate R paces them at R records per second (0: as
//	    fast as the socket takes them); -hold keeps the connection open after "SENT" until
//	    standard input closes (only when the records came from -in), SIGINT/SIGTERM, or the
//	    agent closes its end (then it prints "PEER-CLOSED"); -wait D retries the dial for up
//	    to D while the socket is not there yet.
//	sniffer write -out FILE [-in FILE] [-repeat N]
//	    Writes the same stream to a file and prints "WROTE <n>".
//	sniffer decode [-in FILE.gob]
//	    Decodes a stream with Go's decoder, each record into a fresh QuerySample, and prints
//	    {"records":[...]}; when decoding stops on an error, the object also has "error"
//	    (Go's message) and the exit status is 1.
//	sniffer bench -in FILE.gob [-seconds S]
//	    Decodes the stream from memory, a fresh decoder per pass, on one thread for S
//	    seconds, and prints "records/s <x> MB/s <y>" (MB = 10^6 bytes of stream).
//	sniffer hostile -socket PATH -case NAME [-wait D]   (or -out FILE instead of -socket)
//	    Writes one scripted hostile stream, closes, and prints "HOSTILE <name> <written>/<total>".
//	    "silent" connects, prints "CONNECTED" and sends nothing until SIGINT/SIGTERM (or the
//	    agent closes its end: "PEER-CLOSED").
//	sniffer hostile -list
//	    Prints the case names, one a line.
//
// Build (standard library only; go.mod is in this folder, so build from here):
//
//	cd tools/peers/sniffer && go build -o DIR/sniffer .
//
// Records are JSON, one object a line or an object {"records":[...]}, in the form of the gob
// fixtures (see records.go). Exit status: 0 done, 1 failure, 2 bad usage.
package main

import (
	"bytes"
	"encoding/gob"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"runtime"
	"syscall"
	"time"
)

func main() {
	os.Exit(run(os.Args[1:], os.Stdin, os.Stdout, os.Stderr))
}

func run(args []string, stdin io.Reader, stdout, stderr io.Writer) int {
	if len(args) == 0 {
		fmt.Fprintln(stderr, "usage: sniffer send|write|decode|bench|hostile [options] (-h for a mode's options)")
		return 2
	}
	modes := map[string]func([]string, io.Reader, io.Writer, io.Writer) int{
		"send":    runSend,
		"write":   runWrite,
		"decode":  runDecode,
		"bench":   runBench,
		"hostile": runHostile,
	}
	f, ok := modes[args[0]]
	if !ok {
		fmt.Fprintf(stderr, "sniffer: unknown mode %q (send, write, decode, bench, hostile)\n", args[0])
		return 2
	}
	return f(args[1:], stdin, stdout, stderr)
}

func newFlags(mode string, stderr io.Writer) *flag.FlagSet {
	fs := flag.NewFlagSet("sniffer "+mode, flag.ContinueOnError)
	fs.SetOutput(stderr)
	return fs
}

// parseFlags parses and refuses stray arguments; it gives the exit status to return, or -1.
func parseFlags(fs *flag.FlagSet, args []string) int {
	if err := fs.Parse(args); err != nil {
		if errors.Is(err, flag.ErrHelp) {
			return 0
		}
		return 2
	}
	if fs.NArg() > 0 {
		fmt.Fprintf(fs.Output(), "%s: unexpected argument %q\n", fs.Name(), fs.Arg(0))
		return 2
	}
	return -1
}

func fail(stderr io.Writer, mode string, err error) int {
	fmt.Fprintf(stderr, "sniffer %s: %v\n", mode, err)
	return 1
}

// loadRecords reads the records of path, or of stdin when path is empty.
func loadRecords(path string, stdin io.Reader) ([]*QuerySample, error) {
	if path == "" {
		return readRecords(stdin)
	}
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	return readRecords(f)
}

// dial connects to the Unix socket at path, retrying for up to wait while it is absent or
// refuses (the agent may still be starting).
func dial(path string, wait time.Duration) (net.Conn, error) {
	deadline := time.Now().Add(wait)
	for {
		conn, err := net.Dial("unix", path)
		if err == nil || !time.Now().Before(deadline) {
			return conn, err
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// sendRecords encodes recs repeat times with one encoder, paced at rate records per second
// when rate > 0; it gives the number of records written.
func sendRecords(w io.Writer, recs []*QuerySample, repeat int, rate float64) (int, error) {
	enc := gob.NewEncoder(w)
	start := time.Now()
	n := 0
	for r := 0; r < repeat; r++ {
		for _, s := range recs {
			if rate > 0 {
				due := start.Add(time.Duration(float64(n) / rate * float64(time.Second)))
				if d := time.Until(due); d > 0 {
					time.Sleep(d)
				}
			}
			if err := enc.Encode(s); err != nil {
				return n, err
			}
			n++
		}
	}
	return n, nil
}

func runSend(args []string, stdin io.Reader, stdout, stderr io.Writer) int {
	fs := newFlags("send", stderr)
	socket := fs.String("socket", "", "Unix socket of the agent (required)")
	in := fs.String("in", "", "records as JSON (default: standard input)")
	repeat := fs.Int("repeat", 1, "send the records this many times")
	rate := fs.Float64("rate", 0, "records per second (0: as fast as possible)")
	hold := fs.Bool("hold", false, "keep the connection open after sending")
	wait := fs.Duration("wait", 0, "retry the dial for this long")
	if rc := parseFlags(fs, args); rc >= 0 {
		return rc
	}
	if *socket == "" || *repeat < 0 || *rate < 0 {
		fmt.Fprintln(stderr, "sniffer send: -socket is required; -repeat and -rate must not be negative")
		return 2
	}
	recs, err := loadRecords(*in, stdin)
	if err != nil {
		return fail(stderr, "send", err)
	}
	conn, err := dial(*socket, *wait)
	if err != nil {
		return fail(stderr, "send", err)
	}
	defer conn.Close()
	n, err := sendRecords(conn, recs, *repeat, *rate)
	if err != nil {
		return fail(stderr, "send", fmt.Errorf("write failed after %d records: %v", n, err))
	}
	fmt.Fprintf(stdout, "SENT %d\n", n)
	if *hold {
		var stdinEnd io.Reader
		if *in != "" {
			stdinEnd = stdin
		}
		if holdOpen(conn, stdinEnd) {
			fmt.Fprintln(stdout, "PEER-CLOSED")
		}
	}
	return 0
}

// holdOpen waits until a termination signal, the end of stdinEnd (when not nil), or the
// peer closing conn; it tells whether the peer closed.
func holdOpen(conn net.Conn, stdinEnd io.Reader) bool {
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	defer signal.Stop(sig)
	stdinDone := make(chan struct{})
	if stdinEnd != nil {
		go func() {
			_, _ = io.Copy(io.Discard, stdinEnd)
			close(stdinDone)
		}()
	}
	peerDone := make(chan struct{})
	go func() {
		// The agent never writes: a read ends only when it closes its end.
		_, _ = io.Copy(io.Discard, conn)
		close(peerDone)
	}()
	select {
	case <-sig:
	case <-stdinDone:
	case <-peerDone:
		return true
	}
	return false
}

func runWrite(args []string, stdin io.Reader, stdout, stderr io.Writer) int {
	fs := newFlags("write", stderr)
	out := fs.String("out", "", "gob file to write (required)")
	in := fs.String("in", "", "records as JSON (default: standard input)")
	repeat := fs.Int("repeat", 1, "write the records this many times")
	if rc := parseFlags(fs, args); rc >= 0 {
		return rc
	}
	if *out == "" || *repeat < 0 {
		fmt.Fprintln(stderr, "sniffer write: -out is required; -repeat must not be negative")
		return 2
	}
	recs, err := loadRecords(*in, stdin)
	if err != nil {
		return fail(stderr, "write", err)
	}
	var buf bytes.Buffer
	n, err := sendRecords(&buf, recs, *repeat, 0)
	if err != nil {
		return fail(stderr, "write", err)
	}
	if err := os.WriteFile(*out, buf.Bytes(), 0o644); err != nil {
		return fail(stderr, "write", err)
	}
	fmt.Fprintf(stdout, "WROTE %d\n", n)
	return 0
}

// decodeStream decodes every record of stream with Go's decoder, each into a fresh
// QuerySample, as the sniffer's peer does. It stops at the clean end (nil error) or at the
// first error, giving the records decoded before it.
func decodeStream(stream []byte) ([]*QuerySample, error) {
	dec := gob.NewDecoder(bytes.NewReader(stream))
	var out []*QuerySample
	for {
		s := new(QuerySample)
		err := dec.Decode(s)
		if err == io.EOF {
			return out, nil
		}
		if err != nil {
			return out, err
		}
		out = append(out, s)
	}
}

func runDecode(args []string, stdin io.Reader, stdout, stderr io.Writer) int {
	fs := newFlags("decode", stderr)
	in := fs.String("in", "", "gob stream (default: standard input)")
	if rc := parseFlags(fs, args); rc >= 0 {
		return rc
	}
	var stream []byte
	var err error
	if *in == "" {
		stream, err = io.ReadAll(stdin)
	} else {
		stream, err = os.ReadFile(*in)
	}
	if err != nil {
		return fail(stderr, "decode", err)
	}
	recs, decodeErr := decodeStream(stream)
	js, err := recordsJSON(recs, decodeErr)
	if err != nil {
		return fail(stderr, "decode", err)
	}
	if _, err := stdout.Write(js); err != nil {
		return fail(stderr, "decode", err)
	}
	if decodeErr != nil {
		fmt.Fprintf(stderr, "sniffer decode: stopped after %d records: %v\n", len(recs), decodeErr)
		return 1
	}
	return 0
}

// benchPass decodes the whole stream once with a fresh decoder, as one connection would,
// and gives the number of records.
func benchPass(stream []byte, sink *uint64) (int, error) {
	dec := gob.NewDecoder(bytes.NewReader(stream))
	n := 0
	for {
		var s QuerySample
		err := dec.Decode(&s)
		if err == io.EOF {
			return n, nil
		}
		if err != nil {
			return n, fmt.Errorf("record %d: %v", n, err)
		}
		*sink += s.Query + uint64(len(s.Text))
		n++
	}
}

func runBench(args []string, stdin io.Reader, stdout, stderr io.Writer) int {
	fs := newFlags("bench", stderr)
	in := fs.String("in", "", "gob stream (required)")
	seconds := fs.Float64("seconds", 5, "how long to run")
	if rc := parseFlags(fs, args); rc >= 0 {
		return rc
	}
	if *in == "" || *seconds <= 0 {
		fmt.Fprintln(stderr, "sniffer bench: -in is required; -seconds must be positive")
		return 2
	}
	stream, err := os.ReadFile(*in)
	if err != nil {
		return fail(stderr, "bench", err)
	}
	defer runtime.GOMAXPROCS(runtime.GOMAXPROCS(1))
	var sink uint64
	if _, err := benchPass(stream, &sink); err != nil { // warm-up, and the stream must be clean
		return fail(stderr, "bench", err)
	}
	limit := time.Duration(*seconds * float64(time.Second))
	var records, passes int
	start := time.Now()
	elapsed := time.Duration(0)
	for elapsed < limit {
		n, err := benchPass(stream, &sink)
		if err != nil {
			return fail(stderr, "bench", err)
		}
		records += n
		passes++
		elapsed = time.Since(start)
	}
	secs := elapsed.Seconds()
	fmt.Fprintf(stdout, "records/s %.0f MB/s %.2f\n", float64(records)/secs, float64(passes)*float64(len(stream))/1e6/secs)
	fmt.Fprintf(stderr, "sniffer bench: %d passes of %d bytes, %d records in %.3f s (checksum %d)\n",
		passes, len(stream), records, secs, sink)
	return 0
}

func runHostile(args []string, stdin io.Reader, stdout, stderr io.Writer) int {
	fs := newFlags("hostile", stderr)
	socket := fs.String("socket", "", "Unix socket of the agent")
	out := fs.String("out", "", "write the stream to this file instead of a socket")
	name := fs.String("case", "", "the hostile case (see -list)")
	list := fs.Bool("list", false, "print the case names")
	wait := fs.Duration("wait", 0, "retry the dial for this long")
	if rc := parseFlags(fs, args); rc >= 0 {
		return rc
	}
	if *list {
		for _, c := range hostileCases {
			fmt.Fprintln(stdout, c.name)
		}
		return 0
	}
	c, ok := findHostile(*name)
	if !ok {
		fmt.Fprintf(stderr, "sniffer hostile: unknown case %q (see -list)\n", *name)
		return 2
	}
	if (*socket == "") == (*out == "") {
		fmt.Fprintln(stderr, "sniffer hostile: give one of -socket and -out")
		return 2
	}
	if c.build == nil { // silent
		if *out != "" {
			fmt.Fprintln(stderr, "sniffer hostile: the silent case needs a socket")
			return 2
		}
		conn, err := dial(*socket, *wait)
		if err != nil {
			return fail(stderr, "hostile", err)
		}
		defer conn.Close()
		fmt.Fprintln(stdout, "CONNECTED")
		if holdOpen(conn, nil) {
			fmt.Fprintln(stdout, "PEER-CLOSED")
		}
		return 0
	}
	stream, err := c.build()
	if err != nil {
		return fail(stderr, "hostile", err)
	}
	if *out != "" {
		if err := os.WriteFile(*out, stream, 0o644); err != nil {
			return fail(stderr, "hostile", err)
		}
		fmt.Fprintf(stdout, "HOSTILE %s %d/%d\n", c.name, len(stream), len(stream))
		return 0
	}
	conn, err := dial(*socket, *wait)
	if err != nil {
		return fail(stderr, "hostile", err)
	}
	// The agent may well close early on such input; how far the write got is the result,
	// not a failure of this program.
	n, err := conn.Write(stream)
	conn.Close()
	if err != nil {
		fmt.Fprintf(stderr, "sniffer hostile: write ended after %d bytes: %v\n", n, err)
	}
	fmt.Fprintf(stdout, "HOSTILE %s %d/%d\n", c.name, n, len(stream))
	return 0
}
