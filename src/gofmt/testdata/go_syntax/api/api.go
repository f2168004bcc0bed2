// Package api mirrors the shape of the agent's API record so that fmt names
// it "api.AgentFeature".
package api

type AgentFeature struct {
	Name        string            `json:"name"`
	Description string            `json:"description"`
	State       string            `json:"state"`
	Severity    string            `json:"severity"`
	StateExtra  string            `json:"extra"`
	Attributes  map[string]string `json:"attributes,omitempty"`
	Ts          uint32            `json:"ts"`
}
