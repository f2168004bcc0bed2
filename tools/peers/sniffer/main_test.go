package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"reflect"
	"regexp"
	"strconv"
	"strings"
	"testing"
	"time"
)

// findFixtureDir finds the shared gob fixtures: $SNIFFER_GOB_FIXTURES when set (alone),
// else shared/ beside the checkout or the workplace copy; "" when there are none.
func findFixtureDir() string {
	dirs := []string{filepath.Join("..", "..", "..", "..", "shared", "fixtures", "gob"), "/work/shared/fixtures/gob"}
	if d, ok := os.LookupEnv("SNIFFER_GOB_FIXTURES"); ok {
		dirs = []string{d}
	}
	for _, d := range dirs {
		if m, _ := filepath.Glob(filepath.Join(d, "*.gob")); len(m) > 0 {
			return d
		}
	}
	return ""
}

func fixtureDir(t *testing.T) string {
	t.Helper()
	d := findFixtureDir()
	if d == "" {
		t.Skip("no shared gob fixtures here (set SNIFFER_GOB_FIXTURES)")
	}
	return d
}

// runCLI runs one command line in-process and gives its status and outputs.
func runCLI(t *testing.T, stdin io.Reader, args ...string) (int, string, string) {
	t.Helper()
	if stdin == nil {
		stdin = strings.NewReader("")
	}
	var out, errOut bytes.Buffer
	rc := run(args, stdin, &out, &errOut)
	return rc, out.String(), errOut.String()
}

// normalize turns parsed JSON into a comparable form: integers exactly (as text), other
// numbers as the float64 they denote.
func normalize(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		if i, ok := new(big.Int).SetString(string(x), 10); ok {
			return "int:" + i.String()
		}
		f, err := strconv.ParseFloat(string(x), 64)
		if err != nil {
			return "bad number " + string(x)
		}
		if f == float64(int64(f)) {
			return "int:" + strconv.FormatInt(int64(f), 10)
		}
		return f
	case []interface{}:
		for i := range x {
			x[i] = normalize(x[i])
		}
	case map[string]interface{}:
		for k := range x {
			x[k] = normalize(x[k])
		}
	}
	return v
}

func parseJSON(t *testing.T, data []byte) interface{} {
	t.Helper()
	dec := json.NewDecoder(bytes.NewReader(data))
	dec.UseNumber()
	var v interface{}
	if err := dec.Decode(&v); err != nil {
		t.Fatalf("output is not JSON: %v\n%.500s", err, data)
	}
	return normalize(v)
}

func recordsOf(t *testing.T, data []byte) []interface{} {
	t.Helper()
	obj, ok := parseJSON(t, data).(map[string]interface{})
	if !ok {
		t.Fatalf("not a JSON object: %.300s", data)
	}
	recs, ok := obj["records"].([]interface{})
	if !ok && obj["records"] != nil {
		t.Fatalf("records is not a list: %.300s", data)
	}
	return recs
}

func sameRecords(t *testing.T, what string, got, want []interface{}) {
	t.Helper()
	if len(got) != len(want) {
		t.Fatalf("%s: %d records, want %d", what, len(got), len(want))
	}
	for i := range want {
		if !reflect.DeepEqual(got[i], want[i]) {
			g, _ := json.Marshal(got[i])
			w, _ := json.Marshal(want[i])
			t.Fatalf("%s: record %d differs\n got: %s\nwant: %s", what, i, g, w)
		}
	}
}

// Every shared fixture: decode gives the fixture's records, and writing those records anew
// and decoding the result gives them again.
func TestFixturesDecodeAndRoundTrip(t *testing.T) {
	dir := fixtureDir(t)
	streams, _ := filepath.Glob(filepath.Join(dir, "*.gob"))
	for _, gobPath := range streams {
		name := strings.TrimSuffix(filepath.Base(gobPath), ".gob")
		t.Run(name, func(t *testing.T) {
			jsonPath := filepath.Join(dir, name+".json")
			fixture, err := os.ReadFile(jsonPath)
			if err != nil {
				t.Fatal(err)
			}
			want := recordsOf(t, fixture)

			rc, out, errOut := runCLI(t, nil, "decode", "-in", gobPath)
			if rc != 0 {
				t.Fatalf("decode: status %d: %s", rc, errOut)
			}
			sameRecords(t, "decode", recordsOf(t, []byte(out)), want)

			written := filepath.Join(t.TempDir(), name+".gob")
			rc, out, errOut = runCLI(t, nil, "write", "-in", jsonPath, "-out", written)
			if rc != 0 || out != fmt.Sprintf("WROTE %d\n", len(want)) {
				t.Fatalf("write: status %d, out %q: %s", rc, out, errOut)
			}
			rc, out, errOut = runCLI(t, nil, "decode", "-in", written)
			if rc != 0 {
				t.Fatalf("decode of written stream: status %d: %s", rc, errOut)
			}
			sameRecords(t, "round trip", recordsOf(t, []byte(out)), want)
		})
	}
}

// zeroRecord is a record with every field at its zero value, in the JSON form.
const zeroRecord = `{"Query":0,"Database":"","User":"","Origin":"","ApplicationName":"","Host":0,"Ts":0,
"Latency":0,"Text":"","Truncated":false,"SampleError":"","SampleWarnings":0,"Plan":null,"FailedRules":null,
"ExplainError":null,"ConnectionId":"","Internal":null,"TextEmptyReason":""}`

// Values at the edges of the JSON form survive write then decode: each input line is a
// partial record, and decode must give it back over a zero record.
func TestJSONFormRoundTrip(t *testing.T) {
	// gob leaves out a field equal to zero, and -0 == 0: a -0 Latency arrives as 0, while
	// a -0 inside Plan (a value of its own, always sent) keeps its sign.
	changed := map[string]string{`{"Latency":"-0"}`: `{"Latency":0}`}
	lines := []string{
		`{"Query":18446744073709551615,"Host":18446744073709551615,"Ts":4294967295,"SampleWarnings":4294967295}`,
		`{"Latency":"NaN"}`,
		`{"Latency":"+Inf","Truncated":true}`,
		`{"Latency":"-Inf"}`,
		`{"Latency":"-0"}`,
		`{"Latency":5e-324,"Query":1}`,
		`{"Latency":1.7976931348623157e308}`,
		`{"Database":{"base64":"/wA="},"User":"café ☕","Origin":"<&>","TextEmptyReason":{"base64":"gA=="}}`,
		`{"Text":"AAEC/w==","ConnectionId":"c"}`,
		`{"Plan":{"type":"string","value":{"base64":"/w=="}}}`,
		`{"Plan":{"type":"string","value":""}}`,
		`{"Plan":{"type":"int","value":-9223372036854775808}}`,
		`{"Plan":{"type":"int8","value":-128}}`,
		`{"Plan":{"type":"int64","value":9223372036854775807}}`,
		`{"Plan":{"type":"uint64","value":18446744073709551615}}`,
		`{"Plan":{"type":"float64","value":"-Inf"}}`,
		`{"Plan":{"type":"float64","value":0.1}}`,
		`{"Plan":{"type":"float64","value":"-0"}}`,
		`{"Plan":{"type":"bool","value":false}}`,
		`{"Plan":{"type":"[]uint8","value":"aGk="}}`,
		`{"Plan":{"type":"[]uint8","value":""}}`,
		`{"Plan":{"type":"[]string","value":["a",{"base64":"/w=="},""]}}`,
		`{"Plan":{"type":"[]string","value":[]}}`,
		`{"Plan":{"type":"[]int","value":[1,-2,0]}}`,
		`{"FailedRules":[{"Id":"r","Message":""},{"Id":"","Message":"m"}]}`,
		`{"ExplainError":{"Code":0,"CodeStr":"","Message":""}}`,
		`{"ExplainError":{"Code":-9223372036854775808,"CodeStr":"x","Message":"y"}}`,
		`{"Internal":{}}`,
		`{"Internal":{"a":"","b":"/w==","c":"AA=="}}`,
	}
	dir := t.TempDir()
	in := filepath.Join(dir, "in.json")
	if err := os.WriteFile(in, []byte(strings.Join(lines, "\n")+"\n"), 0o644); err != nil {
		t.Fatal(err)
	}
	out := filepath.Join(dir, "out.gob")
	if rc, _, errOut := runCLI(t, nil, "write", "-in", in, "-out", out); rc != 0 {
		t.Fatalf("write: %s", errOut)
	}
	rc, decoded, errOut := runCLI(t, nil, "decode", "-in", out)
	if rc != 0 {
		t.Fatalf("decode: %s", errOut)
	}
	got := recordsOf(t, []byte(decoded))
	if len(got) != len(lines) {
		t.Fatalf("%d records, want %d", len(got), len(lines))
	}
	for i, line := range lines {
		want := parseJSON(t, []byte(zeroRecord)).(map[string]interface{})
		expect := line
		if c, ok := changed[line]; ok {
			expect = c
		}
		for k, v := range parseJSON(t, []byte(expect)).(map[string]interface{}) {
			want[k] = v
		}
		if !reflect.DeepEqual(got[i], interface{}(want)) {
			g, _ := json.Marshal(got[i])
			t.Errorf("line %d %s\n came back as %s", i, line, g)
		}
	}
}

// The fixture object form and the one-record-a-line form read alike; bad records are refused.
func TestReadRecords(t *testing.T) {
	recs, err := readRecords(strings.NewReader(`{"case":"x","records":[{"Query":1},{"Query":2}]}` + "\n" + `{"Query":3}` + "\n"))
	if err != nil || len(recs) != 3 || recs[0].Query != 1 || recs[2].Query != 3 {
		t.Fatalf("got %d records, err %v", len(recs), err)
	}
	for _, bad := range []string{
		`{"Qeury":1}`,
		`{"Ts":4294967296}`,
		`{"Query":-1}`,
		`{"Query":1.5}`,
		`{"Latency":"Infinity"}`,
		`{"Text":"not base64!"}`,
		`{"Plan":{"type":"complex128","value":1}}`,
		`{"Plan":{"type":"int8","value":128}}`,
		`{"Plan":{"type":"string"}}`,
		`{"Plan":"text"}`,
		`{"FailedRules":[null]}`,
		`{"FailedRules":[{"Id":"a","Extra":1}]}`,
		`{"Database":{"base64":"x","more":1}}`,
		`null`,
		`{"Query":1`,
	} {
		if _, err := readRecords(strings.NewReader(bad)); err == nil {
			t.Errorf("%s: accepted", bad)
		}
	}
}

// The hand-made definitions are byte for byte what Go's encoder writes: the first messages
// of the minimal fixture define QuerySample (65), RuleResult (66) and []*main.RuleResult (67).
func TestHandMadeDefinitionsMatchGo(t *testing.T) {
	stream, err := os.ReadFile(filepath.Join(fixtureDir(t), "minimal.gob"))
	if err != nil {
		t.Fatal(err)
	}
	var msgs [][]byte
	for rest := stream; len(rest) > 0; {
		n, r, err := readUint(rest)
		if err != nil || uint64(len(r)) < n {
			t.Fatalf("fixture does not frame")
		}
		msgs = append(msgs, rest[:len(rest)-len(r)+int(n)])
		rest = r[n:]
	}
	fields := []wireField{{"Query", gobUint}, {"Database", gobString}, {"User", gobString},
		{"Origin", gobString}, {"ApplicationName", gobString}, {"Host", gobUint}, {"Ts", gobUint},
		{"Latency", gobFloat}, {"Text", gobBytesT}, {"Truncated", gobBool}, {"SampleError", gobString},
		{"SampleWarnings", gobUint}, {"Plan", 8}, {"FailedRules", 67}, {"ExplainError", 68},
		{"ConnectionId", gobString}, {"Internal", 69}, {"TextEmptyReason", gobString}}
	want := [][]byte{
		structDef(65, "QuerySample", fields),
		sliceDef(67, "[]*main.RuleResult", 66),
		structDef(66, "", []wireField{{"Id", gobString}, {"Message", gobString}}),
	}
	for i, w := range want {
		if i >= len(msgs) || !bytes.Equal(msgs[i], w) {
			t.Errorf("message %d:\n fixture % x\n built   % x", i, msgs[i], w)
		}
	}
}

// What Go's own decoder makes of each hostile stream, and that each stream is the same
// every time it is built.
func TestHostileStreams(t *testing.T) {
	cases := []struct {
		name    string
		queries []uint64 // records Go decodes before stopping
		err     string   // a piece of Go's error; "" for a clean end
	}{
		{"truncated", []uint64{1000, 1001}, "unexpected EOF"},
		// oversized-length is left to TestHostileBytes: Go's decoder would allocate the 2 GiB
		{"oversized-definition", []uint64{1000, 1001}, ""},
		{"huge-count", []uint64{1000}, "slice too big"},
		{"wrong-type", nil, "QuerySample.Ts"},
		{"unknown-type-id", []uint64{1000}, "unknown type id"},
		{"bad-uint", []uint64{1000}, "out of range"},
		{"deep-nesting", []uint64{1}, ""},
		{"cyclic-type", []uint64{1, 2}, ""},
		{"cyclic-type-loop", []uint64{7}, ""},
		{"garbage", nil, "gob:"},
	}
	_, listed, _ := runCLI(t, nil, "hostile", "-list")
	if want := "truncated\noversized-length\noversized-definition\nhuge-count\nwrong-type\nunknown-type-id\nbad-uint\n" +
		"deep-nesting\ncyclic-type\ncyclic-type-loop\ngarbage\nsilent\n"; listed != want {
		t.Fatalf("-list printed %q, want %q", listed, want)
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			hc, _ := findHostile(c.name)
			a, err := hc.build()
			if err != nil {
				t.Fatal(err)
			}
			b, _ := hc.build()
			if !bytes.Equal(a, b) {
				t.Fatalf("two builds differ")
			}
			recs, err := decodeStream(a)
			var got []uint64
			for _, r := range recs {
				got = append(got, r.Query)
			}
			if !reflect.DeepEqual(got, c.queries) {
				t.Errorf("Go decoded queries %v, want %v", got, c.queries)
			}
			switch {
			case c.err == "" && err != nil:
				t.Errorf("Go failed: %v", err)
			case c.err != "" && (err == nil || !strings.Contains(err.Error(), c.err)):
				t.Errorf("Go's error %v, want one with %q", err, c.err)
			}
		})
	}
}

// The shape of the cases whose point is in particular bytes.
func TestHostileBytes(t *testing.T) {
	prefix, _, err := prefixWithID(1)
	if err != nil {
		t.Fatal(err)
	}
	tail := func(name string) []byte {
		hc, _ := findHostile(name)
		s, err := hc.build()
		if err != nil || !bytes.HasPrefix(s, prefix) {
			t.Fatalf("%s does not start with the valid one-record prefix", name)
		}
		return s[len(prefix):]
	}
	if n, rest, err := readUint(tail("oversized-length")); err != nil || n != 1<<31 || len(rest) != 5 {
		t.Errorf("oversized-length: length %d with %d bytes after it (%v)", n, len(rest), err)
	}
	if n, rest, err := readUint(tail("oversized-definition")); err != nil || n <= 1<<20 || uint64(len(rest)) <= n {
		t.Errorf("oversized-definition: no message over 1 MiB after the prefix (%d bytes, %v)", n, err)
	} else if id, _, err := readUint(rest[:n]); err != nil || id&1 == 0 {
		t.Errorf("oversized-definition: the message over 1 MiB is not a definition (type id %d, %v)", id, err)
	}
	if got := tail("bad-uint"); !bytes.Contains(got, []byte{0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}) {
		t.Errorf("bad-uint tail % x", got)
	}
	if got := tail("huge-count"); !bytes.Contains(got, []byte{0xFC, 0x7F, 0xFF, 0xFF, 0xFF}) || len(got) > 20 {
		t.Errorf("huge-count tail % x", got)
	}
	hc, _ := findHostile("deep-nesting")
	deep, _ := hc.build()
	msgs := 0
	for rest := deep; len(rest) > 0; msgs++ {
		n, r, err := readUint(rest)
		if err != nil || uint64(len(r)) < n {
			t.Fatalf("deep-nesting does not frame")
		}
		rest = r[n:]
	}
	if msgs != deepNestingDepth+2 {
		t.Errorf("deep-nesting has %d messages, want %d definitions of slices, one struct, one value", msgs, deepNestingDepth+2)
	}
}

func listenUnix(t *testing.T) (net.Listener, string) {
	t.Helper()
	dir, err := os.MkdirTemp("", "sniffer") // short: socket paths are limited to 108 bytes
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	path := filepath.Join(dir, "agent.sock")
	ln, err := net.Listen("unix", path)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	return ln, path
}

// send over a real socket: repeat, pacing, the SENT line, the stream the agent sees, and
// -hold ending when the agent closes its end.
func TestSendOverSocket(t *testing.T) {
	ln, path := listenUnix(t)
	in := filepath.Join(t.TempDir(), "in.json")
	if err := os.WriteFile(in, []byte(`{"Query":1,"Text":"eA=="}`+"\n"+`{"Query":2,"Plan":{"type":"[]int","value":[3]}}`+"\n"), 0o644); err != nil {
		t.Fatal(err)
	}
	type got struct {
		queries []uint64
		plan    interface{}
		err     error
	}
	res := make(chan got, 1)
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			res <- got{err: err}
			return
		}
		var g got
		dec := gob.NewDecoder(conn)
		for len(g.queries) < 6 {
			var s QuerySample
			if g.err = dec.Decode(&s); g.err != nil {
				break
			}
			g.queries = append(g.queries, s.Query)
			g.plan = s.Plan
		}
		conn.Close() // the sender holds until this
		res <- g
	}()
	stdin, stdinW := io.Pipe() // stays open: only the agent's close may end the hold
	defer stdinW.Close()
	start := time.Now()
	rc, out, errOut := runCLI(t, stdin, "send", "-socket", path, "-in", in, "-repeat", "3", "-rate", "100", "-hold")
	elapsed := time.Since(start)
	if rc != 0 || out != "SENT 6\nPEER-CLOSED\n" {
		t.Fatalf("status %d, out %q: %s", rc, out, errOut)
	}
	g := <-res
	if g.err != nil || !reflect.DeepEqual(g.queries, []uint64{1, 2, 1, 2, 1, 2}) || !reflect.DeepEqual(g.plan, []int{3}) {
		t.Fatalf("agent side got %v plan %#v err %v", g.queries, g.plan, g.err)
	}
	if elapsed < 45*time.Millisecond { // 6 records at 100/s: the last is due at 50 ms
		t.Errorf("6 records at 100/s took only %v", elapsed)
	}
}

// hostile over a socket writes exactly the built bytes and closes.
func TestHostileOverSocket(t *testing.T) {
	ln, path := listenUnix(t)
	res := make(chan []byte, 1)
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			res <- nil
			return
		}
		b, _ := io.ReadAll(conn)
		conn.Close()
		res <- b
	}()
	rc, out, errOut := runCLI(t, nil, "hostile", "-socket", path, "-case", "truncated")
	hc, _ := findHostile("truncated")
	want, _ := hc.build()
	if rc != 0 || out != fmt.Sprintf("HOSTILE truncated %d/%d\n", len(want), len(want)) {
		t.Fatalf("status %d, out %q: %s", rc, out, errOut)
	}
	if got := <-res; !bytes.Equal(got, want) {
		t.Fatalf("agent side got %d bytes, want the %d built", len(got), len(want))
	}
}

func TestBench(t *testing.T) {
	// many.gob when the fixtures are here, else a stream written on the spot
	in := filepath.Join(findFixtureDir(), "many.gob")
	if _, err := os.Stat(in); findFixtureDir() == "" || err != nil {
		in = filepath.Join(t.TempDir(), "bench.gob")
		if rc, _, errOut := runCLI(t, strings.NewReader(`{"Query":1,"Text":"eA=="}`), "write", "-out", in, "-repeat", "100"); rc != 0 {
			t.Fatal(errOut)
		}
	}
	rc, out, errOut := runCLI(t, nil, "bench", "-in", in, "-seconds", "0.3")
	m := regexp.MustCompile(`^records/s (\d+) MB/s (\d+\.\d\d)\n$`).FindStringSubmatch(out)
	if rc != 0 || m == nil || m[1] == "0" {
		t.Fatalf("status %d, out %q: %s", rc, out, errOut)
	}
	t.Logf("%s: %s", filepath.Base(in), strings.TrimSpace(out))
	if rc, _, _ := runCLI(t, nil, "bench", "-in", "/dev/null/none"); rc == 0 {
		t.Errorf("bench of a missing file succeeded")
	}
}
