package main

// Scripted hostile streams. Where Go's encoder can write the fault it does; otherwise the
// bytes are put together here with the same primitives gob uses (see gobBytes below).

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"math/rand"
	"strings"
)

type hostileCase struct {
	name  string
	build func() ([]byte, error) // nil for "silent": it writes nothing
}

var hostileCases = []hostileCase{
	{"truncated", hostileTruncated},
	{"oversized-length", hostileOversizedLength},
	{"oversized-definition", hostileOversizedDefinition},
	{"huge-count", hostileHugeCount},
	{"wrong-type", hostileWrongType},
	{"unknown-type-id", hostileUnknownTypeID},
	{"bad-uint", hostileBadUint},
	{"deep-nesting", hostileDeepNesting},
	{"cyclic-type", hostileCyclicType},
	{"cyclic-type-loop", hostileCyclicTypeLoop},
	{"garbage", hostileGarbage},
	{"silent", nil},
}

func findHostile(name string) (hostileCase, bool) {
	for _, c := range hostileCases {
		if c.name == name {
			return c, true
		}
	}
	return hostileCase{}, false
}

// ---- gob primitives ----

// gobBytes appends gob's basic encodings.
type gobBytes struct{ b []byte }

// uint: below 128 one byte; else the negated byte count (0xFF for 1 ... 0xF8 for 8) and
// the value big-endian without leading zeros.
func (g *gobBytes) uint(x uint64) *gobBytes {
	if x < 0x80 {
		g.b = append(g.b, byte(x))
		return g
	}
	var tmp [8]byte
	n := 8
	for x > 0 {
		n--
		tmp[n] = byte(x)
		x >>= 8
	}
	g.b = append(g.b, byte(-(8 - n)))
	g.b = append(g.b, tmp[n:]...)
	return g
}

// int: bit 0 of the unsigned form says "complement".
func (g *gobBytes) int(i int64) *gobBytes {
	if i < 0 {
		return g.uint(uint64(^i)<<1 | 1)
	}
	return g.uint(uint64(i) << 1)
}

func (g *gobBytes) str(s string) *gobBytes {
	g.uint(uint64(len(s)))
	g.b = append(g.b, s...)
	return g
}

func (g *gobBytes) raw(b ...byte) *gobBytes {
	g.b = append(g.b, b...)
	return g
}

// message frames a body with its byte length.
func message(body []byte) []byte {
	var g gobBytes
	g.uint(uint64(len(body)))
	return append(g.b, body...)
}

// commonType writes the CommonType record {Name, Id}; an empty name is left out, as Go does.
func (g *gobBytes) commonType(name string, id int64) *gobBytes {
	if name != "" {
		g.uint(1).str(name).uint(1)
	} else {
		g.uint(2)
	}
	return g.int(id).uint(0)
}

// sliceDef is the message defining id as a slice of elem: wireType field 1 (SliceT) holds
// sliceType{CommonType, Elem}.
func sliceDef(id int64, name string, elem int64) []byte {
	var g gobBytes
	g.int(-id).uint(2)
	g.uint(1).commonType(name, id)
	g.uint(1).int(elem).uint(0) // Elem, end of sliceType
	g.uint(0)                   // end of wireType
	return message(g.b)
}

type wireField struct {
	name string
	id   int64
}

// structDef is the message defining id as a struct: wireType field 2 (StructT) holds
// structType{CommonType, Field []*fieldType{Name, Id}}.
func structDef(id int64, name string, fields []wireField) []byte {
	var g gobBytes
	g.int(-id).uint(3)
	g.uint(1).commonType(name, id)
	if len(fields) > 0 {
		g.uint(1).uint(uint64(len(fields)))
		for _, f := range fields {
			g.uint(1).str(f.name).uint(1).int(f.id).uint(0)
		}
	}
	g.uint(0).uint(0) // end of structType, end of wireType
	return message(g.b)
}

// Predefined gob type ids.
const (
	gobBool   = 1
	gobInt    = 2
	gobUint   = 3
	gobFloat  = 4
	gobBytesT = 5
	gobString = 6
)

// Field numbers of QuerySample as Go's encoder defines it (declaration order).
const (
	fieldQuery       = 0
	fieldText        = 8
	fieldFailedRules = 13
)

// ---- valid prefixes written by Go's encoder ----

func prefixRecord(i int) *QuerySample {
	return &QuerySample{
		Query:       uint64(1000 + i),
		Database:    "logs",
		Ts:          1718000000 + uint32(i),
		Latency:     0.25,
		Text:        []byte(fmt.Sprintf(`{"query":{"match":{"message":"record %d of the hostile prefix"}}}`, i)),
		FailedRules: []*RuleResult{{Id: "rule-1", Message: "prefix"}},
	}
}

// encodeRecords writes recs with one encoder and gives the stream and the offset at which
// each record's message ends.
func encodeRecords(recs ...interface{}) ([]byte, []int, error) {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	ends := make([]int, 0, len(recs))
	for _, r := range recs {
		if err := enc.Encode(r); err != nil {
			return nil, nil, err
		}
		ends = append(ends, buf.Len())
	}
	return buf.Bytes(), ends, nil
}

// lastValueTypeID gives the type id of the last value message in a stream: after a prefix of
// QuerySample records, the id under which that stream defined QuerySample. (Go numbers types
// per process, so it is read back rather than assumed.)
func lastValueTypeID(stream []byte) (int64, error) {
	var last int64 = -1
	for len(stream) > 0 {
		n, rest, err := readUint(stream)
		if err != nil || uint64(len(rest)) < n {
			return 0, fmt.Errorf("prefix does not frame")
		}
		id, _, err := readUint(rest[:n])
		if err != nil {
			return 0, err
		}
		if id&1 == 0 {
			last = int64(id >> 1)
		}
		stream = rest[n:]
	}
	if last < 0 {
		return 0, fmt.Errorf("prefix has no value message")
	}
	return last, nil
}

func readUint(b []byte) (uint64, []byte, error) {
	if len(b) == 0 {
		return 0, nil, fmt.Errorf("no bytes for a uint")
	}
	if b[0] < 0x80 {
		return uint64(b[0]), b[1:], nil
	}
	n := int(-int8(b[0]))
	if n > 8 || len(b) < 1+n {
		return 0, nil, fmt.Errorf("bad uint")
	}
	var x uint64
	for _, c := range b[1 : 1+n] {
		x = x<<8 | uint64(c)
	}
	return x, b[1+n:], nil
}

// prefixWithID gives a valid stream of n records (definitions included) and the id of
// QuerySample in it.
func prefixWithID(n int) ([]byte, int64, error) {
	recs := make([]interface{}, n)
	for i := range recs {
		recs[i] = prefixRecord(i)
	}
	stream, _, err := encodeRecords(recs...)
	if err != nil {
		return nil, 0, err
	}
	id, err := lastValueTypeID(stream)
	return stream, id, err
}

// ---- the cases ----

// truncated: Go's encoder writes three records; the stream stops halfway through the third
// record's message (its length prefix promises more than follows). Go decodes two records,
// then fails with an unexpected end of stream.
func hostileTruncated() ([]byte, error) {
	stream, ends, err := encodeRecords(prefixRecord(0), prefixRecord(1), prefixRecord(2))
	if err != nil {
		return nil, err
	}
	return stream[:ends[1]+(ends[2]-ends[1])/2], nil
}

// oversized-length: one valid record (with the definitions), then a message length of
// 2 GiB (FC 80 00 00 00) followed by only 5 bytes, FF 82 01 07 00, which would be a small
// QuerySample record (type 65, Query 7). Go's decoder accepts the length (its limit is 8 GiB) and fails on the
// short read; a careful reader refuses the length before allocating.
func hostileOversizedLength() ([]byte, error) {
	stream, qid, err := prefixWithID(1)
	if err != nil {
		return nil, err
	}
	var g gobBytes
	g.uint(1 << 31).int(qid).uint(1).uint(7).uint(0)
	return append(stream, g.b...), nil
}

// oversizedNameLength is the length of the field name in the oversized-definition case.
const oversizedNameLength = 2 << 20

// oversized-definition: Go's encoder writes two records; between them, written by hand, the
// definition of a further struct type (id 1000, "Padding", never used) whose one field has a
// name of 2 MiB. Go's decoder records the definition and decodes both records; a reader that
// keeps messages of at most 1 MiB cannot keep the definition, and since later records might
// need it, it stops after the first record.
func hostileOversizedDefinition() ([]byte, error) {
	stream, ends, err := encodeRecords(prefixRecord(0), prefixRecord(1))
	if err != nil {
		return nil, err
	}
	def := structDef(1000, "Padding", []wireField{{strings.Repeat("f", oversizedNameLength), gobUint}})
	out := append(append([]byte{}, stream[:ends[0]]...), def...)
	return append(out, stream[ends[0]:]...), nil
}

// huge-count: one valid record with FailedRules (so QuerySample and its rule types are
// defined), then a 15-byte value message of QuerySample: Query = 9, then FailedRules with an
// element count of 2^31-1 (FC 7F FF FF FF) followed by a single rule {Id "r"} and the end
// of the record. The count exceeds the bytes left in the message by far; Go refuses it
// ("slice too big") after the first record.
func hostileHugeCount() ([]byte, error) {
	stream, qid, err := prefixWithID(1)
	if err != nil {
		return nil, err
	}
	var g gobBytes
	g.int(qid)
	g.uint(fieldQuery + 1).uint(9)
	g.uint(fieldFailedRules - fieldQuery).uint(1<<31 - 1)
	g.uint(1).str("r").uint(0) // one RuleResult: Id "r", end
	g.uint(0)                  // end of QuerySample
	return append(stream, message(g.b)...), nil
}

// wrong-type: Go's encoder writes two records of a sender type named QuerySample with the
// fields Query (uint), Ts (string) and Text; Ts cannot go into the reader's 32-bit unsigned
// Ts. Go refuses the first record.
func hostileWrongType() ([]byte, error) {
	type QuerySample struct {
		Query uint64
		Ts    string
		Text  []byte
	}
	stream, _, err := encodeRecords(
		&QuerySample{Query: 1, Ts: "1718000000", Text: []byte(`{"query":{"match_all":{}}}`)},
		&QuerySample{Query: 2, Ts: "soon", Text: []byte(`{"size":0}`)},
	)
	return stream, err
}

// unknown-type-id: one valid record (with the definitions), then a value message of type
// id 1000, which the stream never defined: FE 07 D0 01 07 00 (it would read as a record
// with Query 7). Go decodes the first record, then fails.
func hostileUnknownTypeID() ([]byte, error) {
	stream, _, err := prefixWithID(1)
	if err != nil {
		return nil, err
	}
	var g gobBytes
	g.int(1000).uint(1).uint(7).uint(0)
	return append(stream, message(g.b)...), nil
}

// bad-uint: one valid record (with the definitions), then a QuerySample value message
// whose Query is written with the byte-count marker F7 (a count of 9, beyond the 8 a uint
// may have) followed by nine bytes 01..09, then the end of the record. The message length
// is honest, so a reader that accepts nine bytes reads on without running short. Go decodes
// the first record, then fails.
func hostileBadUint() ([]byte, error) {
	stream, qid, err := prefixWithID(1)
	if err != nil {
		return nil, err
	}
	var g gobBytes
	g.int(qid).uint(fieldQuery+1).raw(0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9).uint(0)
	return append(stream, message(g.b)...), nil
}

// deepNestingDepth is the number of slice levels in the deep-nesting case.
const deepNestingDepth = 100

// deep-nesting: written by hand. Ids 66..165 are slices nested 1..100 deep ("[]int",
// "[][]int", ...: id 66 is a slice of int, id 66+k a slice of id 65+k); id 65 is a struct
// "QuerySample" with the fields Query (uint), Text (bytes) and Deep (id 165). One value
// follows: Query 1, Text "deep", and Deep holding one element per level down to the int 42.
// Go skips Deep (no local field of that name) and decodes the record; a reader that bounds
// the depth of types at 64 refuses it.
func hostileDeepNesting() ([]byte, error) {
	const qid, first = 65, 66
	var out []byte
	for k := 0; k < deepNestingDepth; k++ {
		elem := int64(gobInt)
		if k > 0 {
			elem = int64(first + k - 1)
		}
		out = append(out, sliceDef(int64(first+k), strings.Repeat("[]", k+1)+"int", elem)...)
	}
	deepest := int64(first + deepNestingDepth - 1)
	out = append(out, structDef(qid, "QuerySample", []wireField{
		{"Query", gobUint}, {"Text", gobBytesT}, {"Deep", deepest},
	})...)
	var g gobBytes
	g.int(qid)
	g.uint(1).uint(1)     // Query = 1
	g.uint(1).str("deep") // Text
	g.uint(1)             // Deep
	for k := 0; k < deepNestingDepth; k++ {
		g.uint(1) // one element at each level
	}
	g.int(42).uint(0) // the innermost int, end of record
	return append(out, message(g.b)...), nil
}

// cyclicTreeDepth is how deep the second record's tree goes in the cyclic-type case.
const cyclicTreeDepth = 20000

// cyclic-type: Go's encoder writes a sender type QuerySample {Query, Text, Tree *Node} with
// Node {Name string; Kids []*Node}: a legal recursive type (the struct holds a slice of
// itself). Record 1 has a tree 3 levels deep; record 2 a chain 20000 levels deep (about
// 60 KB), a value that nests far beyond 64. Go skips Tree and decodes both records; a reader
// that bounds nesting at 64 gives record 1 and refuses record 2 (a reader that recurses
// without a bound risks its stack here).
func hostileCyclicType() ([]byte, error) {
	type Node struct {
		Name string
		Kids []*Node
	}
	type QuerySample struct {
		Query uint64
		Text  []byte
		Tree  *Node
	}
	chain := func(depth int) *Node {
		root := &Node{Name: "root"}
		n := root
		for i := 1; i < depth; i++ {
			kid := &Node{}
			n.Kids = []*Node{kid}
			n = kid
		}
		n.Name = "leaf"
		return root
	}
	stream, _, err := encodeRecords(
		&QuerySample{Query: 1, Text: []byte("shallow"), Tree: chain(3)},
		&QuerySample{Query: 2, Text: []byte("deep"), Tree: chain(cyclicTreeDepth)},
	)
	return stream, err
}

// cyclic-type-loop: written by hand (the definitions form a loop of slices, which Go's
// encoder does not write). Id 66 "A" is a slice of id 67, id 67 "B" a slice of id 66, and
// id 65 a struct "QuerySample" {Query uint, Text bytes, Loop id 66}. The one value is
// Query 7, Text "loop", Loop = [[[]]] (01 01 00: one B holding one empty A), only three
// levels deep. Go resolves the loop and decodes the record; a reader that expands type
// definitions without noticing the loop never ends (or overflows its stack).
func hostileCyclicTypeLoop() ([]byte, error) {
	const qid, a, b = 65, 66, 67
	out := sliceDef(a, "A", b)
	out = append(out, sliceDef(b, "B", a)...)
	out = append(out, structDef(qid, "QuerySample", []wireField{
		{"Query", gobUint}, {"Text", gobBytesT}, {"Loop", a},
	})...)
	var g gobBytes
	g.int(qid)
	g.uint(1).uint(7)      // Query = 7
	g.uint(1).str("loop")  // Text
	g.uint(1).raw(1, 1, 0) // Loop
	g.uint(0)
	return append(out, message(g.b)...), nil
}

// garbageSeed and garbageSize fix the garbage case's bytes.
const (
	garbageSeed = 20240611
	garbageSize = 4096
)

// garbage: 4096 bytes from math/rand seeded with 20240611 (Go keeps that sequence stable).
func hostileGarbage() ([]byte, error) {
	b := make([]byte, garbageSize)
	rand.New(rand.NewSource(garbageSeed)).Read(b)
	return b, nil
}
