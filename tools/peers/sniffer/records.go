package main

// The record types the sniffer writes, and their JSON form (the form of the shared gob
// fixtures): integers exact to 64 bits, Latency with "NaN"/"+Inf"/"-Inf"/"-0" as strings,
// byte strings as base64, texts that are not UTF-8 as {"base64": ...}, Plan as null or
// {"type": NAME, "value": V} where NAME is the type name gob carries on the wire.

import (
	"bytes"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"math"
	"reflect"
	"sort"
	"strconv"
	"unicode/utf8"
)

// These declarations live in package main on purpose: gob names unnamed types after
// their Go spelling, so the stream carries "[]*main.RuleResult" as the sniffer's does.

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int64
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// ---- reading JSON ----

// readRecords reads records from r: either a stream of record objects (one per line, or
// any whitespace between them) or objects holding a "records" list, as the fixtures do.
func readRecords(r io.Reader) ([]*QuerySample, error) {
	dec := json.NewDecoder(r)
	dec.UseNumber()
	var out []*QuerySample
	for n := 1; ; n++ {
		var obj map[string]json.RawMessage
		err := dec.Decode(&obj)
		if err == io.EOF {
			return out, nil
		}
		if err != nil {
			return nil, fmt.Errorf("input object %d: %v", n, err)
		}
		if obj == nil {
			return nil, fmt.Errorf("input object %d: null", n)
		}
		if list, ok := obj["records"]; ok {
			var recs []map[string]json.RawMessage
			if err := json.Unmarshal(list, &recs); err != nil {
				return nil, fmt.Errorf("input object %d: records: %v", n, err)
			}
			for i, m := range recs {
				s, err := recordFromJSON(m)
				if err != nil {
					return nil, fmt.Errorf("input object %d: record %d: %v", n, i, err)
				}
				out = append(out, s)
			}
			continue
		}
		s, err := recordFromJSON(obj)
		if err != nil {
			return nil, fmt.Errorf("input record %d: %v", n, err)
		}
		out = append(out, s)
	}
}

// recordFromJSON fills a QuerySample from one record object. Absent keys leave their field
// zero; unknown keys are refused, so a misspelt field cannot pass unnoticed.
func recordFromJSON(m map[string]json.RawMessage) (*QuerySample, error) {
	if m == nil {
		return nil, fmt.Errorf("record is null")
	}
	s := &QuerySample{}
	for key, raw := range m {
		var err error
		switch key {
		case "Query":
			s.Query, err = jsonUint(raw, 64)
		case "Database":
			s.Database, err = jsonText(raw)
		case "User":
			s.User, err = jsonText(raw)
		case "Origin":
			s.Origin, err = jsonText(raw)
		case "ApplicationName":
			s.ApplicationName, err = jsonText(raw)
		case "Host":
			s.Host, err = jsonUint(raw, 64)
		case "Ts":
			var v uint64
			v, err = jsonUint(raw, 32)
			s.Ts = uint32(v)
		case "Latency":
			s.Latency, err = jsonFloat(raw)
		case "Text":
			s.Text, err = jsonBase64(raw)
		case "Truncated":
			err = json.Unmarshal(raw, &s.Truncated)
		case "SampleError":
			s.SampleError, err = jsonText(raw)
		case "SampleWarnings":
			var v uint64
			v, err = jsonUint(raw, 32)
			s.SampleWarnings = uint32(v)
		case "Plan":
			s.Plan, err = jsonPlan(raw)
		case "FailedRules":
			s.FailedRules, err = jsonRules(raw)
		case "ExplainError":
			s.ExplainError, err = jsonExplainError(raw)
		case "ConnectionId":
			s.ConnectionId, err = jsonText(raw)
		case "Internal":
			s.Internal, err = jsonInternal(raw)
		case "TextEmptyReason":
			s.TextEmptyReason, err = jsonText(raw)
		default:
			err = fmt.Errorf("unknown field")
		}
		if err != nil {
			return nil, fmt.Errorf("%s: %v", key, err)
		}
	}
	return s, nil
}

func isNull(raw json.RawMessage) bool {
	return bytes.Equal(bytes.TrimSpace(raw), []byte("null"))
}

func jsonNumber(raw json.RawMessage) (string, error) {
	var n json.Number
	if err := json.Unmarshal(raw, &n); err != nil || n == "" {
		return "", fmt.Errorf("want a number, have %s", raw)
	}
	return string(n), nil
}

func jsonUint(raw json.RawMessage, bits int) (uint64, error) {
	n, err := jsonNumber(raw)
	if err != nil {
		return 0, err
	}
	return strconv.ParseUint(n, 10, bits)
}

func jsonInt(raw json.RawMessage, bits int) (int64, error) {
	n, err := jsonNumber(raw)
	if err != nil {
		return 0, err
	}
	return strconv.ParseInt(n, 10, bits)
}

func jsonFloat(raw json.RawMessage) (float64, error) {
	var s string
	if json.Unmarshal(raw, &s) == nil {
		switch s {
		case "NaN":
			return math.NaN(), nil
		case "+Inf":
			return math.Inf(1), nil
		case "-Inf":
			return math.Inf(-1), nil
		case "-0":
			return math.Copysign(0, -1), nil
		}
		return 0, fmt.Errorf("unknown float text %q", s)
	}
	n, err := jsonNumber(raw)
	if err != nil {
		return 0, err
	}
	return strconv.ParseFloat(n, 64)
}

// jsonText reads a text given as a JSON string or as {"base64": ...} for bytes that are not UTF-8.
func jsonText(raw json.RawMessage) (string, error) {
	var s string
	if json.Unmarshal(raw, &s) == nil {
		return s, nil
	}
	var b struct {
		Base64 *string `json:"base64"`
	}
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&b); err != nil || b.Base64 == nil {
		return "", fmt.Errorf("want a string or {\"base64\": ...}, have %s", raw)
	}
	v, err := base64.StdEncoding.DecodeString(*b.Base64)
	return string(v), err
}

func jsonBase64(raw json.RawMessage) ([]byte, error) {
	var s string
	if err := json.Unmarshal(raw, &s); err != nil {
		return nil, fmt.Errorf("want a base64 string, have %s", raw)
	}
	if s == "" {
		return nil, nil
	}
	return base64.StdEncoding.DecodeString(s)
}

func jsonRules(raw json.RawMessage) ([]*RuleResult, error) {
	if isNull(raw) {
		return nil, nil
	}
	var list []map[string]json.RawMessage
	if err := json.Unmarshal(raw, &list); err != nil {
		return nil, err
	}
	out := make([]*RuleResult, len(list))
	for i, m := range list {
		if m == nil {
			return nil, fmt.Errorf("rule %d is null (gob cannot send a nil element)", i)
		}
		r := &RuleResult{}
		for k, v := range m {
			var err error
			switch k {
			case "Id":
				r.Id, err = jsonText(v)
			case "Message":
				r.Message, err = jsonText(v)
			default:
				err = fmt.Errorf("unknown field")
			}
			if err != nil {
				return nil, fmt.Errorf("rule %d: %s: %v", i, k, err)
			}
		}
		out[i] = r
	}
	return out, nil
}

func jsonExplainError(raw json.RawMessage) (*ExplainError, error) {
	if isNull(raw) {
		return nil, nil
	}
	var m map[string]json.RawMessage
	if err := json.Unmarshal(raw, &m); err != nil {
		return nil, err
	}
	e := &ExplainError{}
	for k, v := range m {
		var err error
		switch k {
		case "Code":
			e.Code, err = jsonInt(v, 64)
		case "CodeStr":
			e.CodeStr, err = jsonText(v)
		case "Message":
			e.Message, err = jsonText(v)
		default:
			err = fmt.Errorf("unknown field")
		}
		if err != nil {
			return nil, fmt.Errorf("%s: %v", k, err)
		}
	}
	return e, nil
}

func jsonInternal(raw json.RawMessage) (map[string][]byte, error) {
	if isNull(raw) {
		return nil, nil
	}
	var m map[string]json.RawMessage
	if err := json.Unmarshal(raw, &m); err != nil {
		return nil, err
	}
	out := make(map[string][]byte, len(m))
	for k, v := range m {
		b, err := jsonBase64(v)
		if err != nil {
			return nil, fmt.Errorf("key %q: %v", k, err)
		}
		out[k] = b
	}
	return out, nil
}

// jsonPlan builds the Go value that Plan holds. Each name is a type that gob registers by
// itself, so the value goes out under exactly that name.
func jsonPlan(raw json.RawMessage) (interface{}, error) {
	if isNull(raw) {
		return nil, nil
	}
	var p struct {
		Type  *string         `json:"type"`
		Value json.RawMessage `json:"value"`
	}
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&p); err != nil || p.Type == nil || p.Value == nil {
		return nil, fmt.Errorf("want null or {\"type\": NAME, \"value\": V}, have %s", raw)
	}
	switch *p.Type {
	case "string":
		return jsonText(p.Value)
	case "int":
		v, err := jsonInt(p.Value, strconv.IntSize)
		return int(v), err
	case "int8":
		v, err := jsonInt(p.Value, 8)
		return int8(v), err
	case "int64":
		return jsonInt(p.Value, 64)
	case "uint64":
		return jsonUint(p.Value, 64)
	case "float64":
		return jsonFloat(p.Value)
	case "bool":
		var b bool
		err := json.Unmarshal(p.Value, &b)
		return b, err
	case "[]uint8":
		b, err := jsonBase64(p.Value)
		if b == nil {
			b = []byte{}
		}
		return b, err
	case "[]string":
		var items []json.RawMessage
		if err := json.Unmarshal(p.Value, &items); err != nil {
			return nil, err
		}
		out := make([]string, len(items))
		for i, it := range items {
			s, err := jsonText(it)
			if err != nil {
				return nil, fmt.Errorf("item %d: %v", i, err)
			}
			out[i] = s
		}
		return out, nil
	case "[]int":
		var items []json.RawMessage
		if err := json.Unmarshal(p.Value, &items); err != nil {
			return nil, err
		}
		out := make([]int, len(items))
		for i, it := range items {
			v, err := jsonInt(it, strconv.IntSize)
			if err != nil {
				return nil, fmt.Errorf("item %d: %v", i, err)
			}
			out[i] = int(v)
		}
		return out, nil
	}
	return nil, fmt.Errorf("unsupported plan type %q", *p.Type)
}

// ---- writing JSON ----

type jsonWriter struct{ bytes.Buffer }

func (w *jsonWriter) key(first bool, name string) {
	if !first {
		w.WriteByte(',')
	}
	w.WriteByte('"')
	w.WriteString(name)
	w.WriteString(`":`)
}

// quoted writes s as a JSON string literal; s must be valid UTF-8.
func (w *jsonWriter) quoted(s string) {
	enc := json.NewEncoder(&w.Buffer)
	enc.SetEscapeHTML(false)
	_ = enc.Encode(s)       // a string always encodes
	w.Truncate(w.Len() - 1) // Encode ends with a newline
}

func (w *jsonWriter) text(s string) {
	if utf8.ValidString(s) {
		w.quoted(s)
		return
	}
	w.WriteString(`{"base64":"`)
	w.WriteString(base64.StdEncoding.EncodeToString([]byte(s)))
	w.WriteString(`"}`)
}

func (w *jsonWriter) bytesB64(b []byte) {
	w.WriteByte('"')
	w.WriteString(base64.StdEncoding.EncodeToString(b))
	w.WriteByte('"')
}

func (w *jsonWriter) uint(v uint64) { w.WriteString(strconv.FormatUint(v, 10)) }
func (w *jsonWriter) int(v int64)   { w.WriteString(strconv.FormatInt(v, 10)) }

// float writes the shortest decimal that reads back as f, in the number forms JSON allows.
func (w *jsonWriter) float(f float64) {
	switch {
	case math.IsNaN(f):
		w.WriteString(`"NaN"`)
	case math.IsInf(f, 1):
		w.WriteString(`"+Inf"`)
	case math.IsInf(f, -1):
		w.WriteString(`"-Inf"`)
	case f == 0 && math.Signbit(f):
		w.WriteString(`"-0"`)
	default:
		format := byte('f')
		if abs := math.Abs(f); abs != 0 && (abs < 1e-6 || abs >= 1e21) {
			format = 'e'
		}
		w.WriteString(strconv.FormatFloat(f, format, -1, 64))
	}
}

func (w *jsonWriter) bool(b bool) {
	if b {
		w.WriteString("true")
	} else {
		w.WriteString("false")
	}
}

func (w *jsonWriter) record(s *QuerySample) error {
	w.WriteByte('{')
	w.key(true, "Query")
	w.uint(s.Query)
	w.key(false, "Database")
	w.text(s.Database)
	w.key(false, "User")
	w.text(s.User)
	w.key(false, "Origin")
	w.text(s.Origin)
	w.key(false, "ApplicationName")
	w.text(s.ApplicationName)
	w.key(false, "Host")
	w.uint(s.Host)
	w.key(false, "Ts")
	w.uint(uint64(s.Ts))
	w.key(false, "Latency")
	w.float(s.Latency)
	w.key(false, "Text")
	w.bytesB64(s.Text)
	w.key(false, "Truncated")
	w.bool(s.Truncated)
	w.key(false, "SampleError")
	w.text(s.SampleError)
	w.key(false, "SampleWarnings")
	w.uint(uint64(s.SampleWarnings))
	w.key(false, "Plan")
	if s.Plan == nil {
		w.WriteString("null")
	} else {
		v := reflect.ValueOf(s.Plan)
		w.WriteString(`{"type":`)
		w.quoted(v.Type().String())
		w.WriteString(`,"value":`)
		if err := w.planValue(v); err != nil {
			return fmt.Errorf("Plan: %v", err)
		}
		w.WriteByte('}')
	}
	w.key(false, "FailedRules")
	if s.FailedRules == nil {
		w.WriteString("null")
	} else {
		w.WriteByte('[')
		for i, r := range s.FailedRules {
			if i > 0 {
				w.WriteByte(',')
			}
			if r == nil {
				w.WriteString("null")
				continue
			}
			w.WriteByte('{')
			w.key(true, "Id")
			w.text(r.Id)
			w.key(false, "Message")
			w.text(r.Message)
			w.WriteByte('}')
		}
		w.WriteByte(']')
	}
	w.key(false, "ExplainError")
	if e := s.ExplainError; e == nil {
		w.WriteString("null")
	} else {
		w.WriteByte('{')
		w.key(true, "Code")
		w.int(e.Code)
		w.key(false, "CodeStr")
		w.text(e.CodeStr)
		w.key(false, "Message")
		w.text(e.Message)
		w.WriteByte('}')
	}
	w.key(false, "ConnectionId")
	w.text(s.ConnectionId)
	w.key(false, "Internal")
	if s.Internal == nil {
		w.WriteString("null")
	} else {
		keys := make([]string, 0, len(s.Internal))
		for k := range s.Internal {
			keys = append(keys, k)
		}
		sort.Strings(keys)
		w.WriteByte('{')
		for i, k := range keys {
			if i > 0 {
				w.WriteByte(',')
			}
			// A JSON key has to be a string: a key that is not UTF-8 is written with its
			// bad bytes replaced, the one place where this form loses information.
			w.quoted(k)
			w.WriteByte(':')
			w.bytesB64(s.Internal[k])
		}
		w.WriteByte('}')
	}
	w.key(false, "TextEmptyReason")
	w.text(s.TextEmptyReason)
	w.WriteByte('}')
	return nil
}

// planValue writes the value inside Plan: numbers, booleans and texts as for the record's
// own fields, []uint8 as base64, other slices as arrays.
func (w *jsonWriter) planValue(v reflect.Value) error {
	switch v.Kind() {
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		w.int(v.Int())
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64, reflect.Uintptr:
		w.uint(v.Uint())
	case reflect.Float32, reflect.Float64:
		w.float(v.Float())
	case reflect.Bool:
		w.bool(v.Bool())
	case reflect.String:
		w.text(v.String())
	case reflect.Slice, reflect.Array:
		if v.Type().Elem().Kind() == reflect.Uint8 {
			b := make([]byte, v.Len())
			reflect.Copy(reflect.ValueOf(b), v)
			w.bytesB64(b)
			return nil
		}
		w.WriteByte('[')
		for i := 0; i < v.Len(); i++ {
			if i > 0 {
				w.WriteByte(',')
			}
			if err := w.planValue(v.Index(i)); err != nil {
				return err
			}
		}
		w.WriteByte(']')
	default:
		return fmt.Errorf("no JSON form for a value of type %s", v.Type())
	}
	return nil
}

// recordsJSON gives {"records":[...]} with one record a line, and an "error" member when
// decoding stopped on an error.
func recordsJSON(recs []*QuerySample, decodeErr error) ([]byte, error) {
	var w jsonWriter
	w.WriteString("{\"records\":[")
	for i, s := range recs {
		if i > 0 {
			w.WriteByte(',')
		}
		w.WriteByte('\n')
		if err := w.record(s); err != nil {
			return nil, fmt.Errorf("record %d: %v", i, err)
		}
	}
	w.WriteString("\n]")
	if decodeErr != nil {
		w.WriteString(",\n\"error\":")
		w.text(decodeErr.Error())
	}
	w.WriteString("}\n")
	return w.Bytes(), nil
}
