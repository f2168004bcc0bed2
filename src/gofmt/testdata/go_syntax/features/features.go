// Package features holds named uint8 types with String methods, which "%#v"
// must ignore.
package features

type ServiceState uint8

func (s ServiceState) String() string { return "named" }

type ServiceStateSeverity uint8

func (s ServiceStateSeverity) String() string { return "named" }

type State struct {
	State    ServiceState
	Severity ServiceStateSeverity
	Extra    string
	Count    int
	Enabled  bool
}

type Empty struct{}
