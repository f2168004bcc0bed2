// Writes the "%#v" test vectors of go_syntax_test.cc as JSON to standard
// output: {"cases": [{"name": ..., "text": ...}, ...]}. Run by gen.sh.
package main

import (
	"encoding/json"
	"fmt"
	"math"
	"os"

	"gosyntax/api"
	"gosyntax/features"
)

type vector struct {
	Name string `json:"name"`
	Text string `json:"text"`
}

func main() {
	var out []vector
	add := func(name string, v interface{}) {
		out = append(out, vector{name, fmt.Sprintf("%#v", v)})
	}

	add("string empty", "")
	add("string plain", "DB Connection")
	add("string escapes", "tab\there \"q\" back\\slash\nnl \x00\x7f")
	add("string unicode kept", "café ü €")
	add("string invalid utf8", "a\xffb")
	add("string line separator", "x\u2028y")

	add("uint8 zero", uint8(0))
	add("uint8 max", uint8(255))
	add("uint32 ts", uint32(0x6594133c))
	add("uint64 max", uint64(math.MaxUint64))
	add("named uint8 with String", features.ServiceState(6))
	add("int negative", int(-3))
	add("int64 min", int64(math.MinInt64))
	add("bool true", true)
	add("bool false", false)

	add("map nil", map[string]string(nil))
	add("map empty", map[string]string{})
	add("map sorted", map[string]string{"sdv": "off", "default": "enabled", "dyn": "forbidden"})
	add("map bytewise order", map[string]string{"é": "1", "z": "2", "A": "3", "": "q\""})

	add("struct empty", features.Empty{})
	add("struct named uint8 fields", features.State{State: 9, Severity: 3, Extra: "x", Count: -1, Enabled: true})

	db := api.AgentFeature{Name: "DB Connection", Description: "DB Connection", State: "Initializing",
		Severity: "info", Ts: 1704209400}
	qs := api.AgentFeature{Name: "Query Samples", Description: "Query samples", State: "Disabled",
		Severity: "info", StateExtra: "no \"samples\"",
		Attributes: map[string]string{"default": "disabled", "dyn": "forbidden", "sdv": "off"}, Ts: 1704209415}
	add("struct agent feature nil attributes", db)
	add("struct agent feature attributes", qs)
	add("slice nil", []api.AgentFeature(nil))
	add("slice empty", []api.AgentFeature{})
	add("slice one", []api.AgentFeature{db})
	add("slice two", []api.AgentFeature{db, qs})

	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	enc.SetIndent("", " ")
	if err := enc.Encode(struct {
		Cases []vector `json:"cases"`
	}{out}); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
