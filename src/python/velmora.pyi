"""Type stub of the native velmora extension module: eleven functions, text in and text out."""

def engine_version() -> str:
    """The version of the bound native engine."""

def validate_graph_json(definition_json: str) -> str:
    """Validate a graph definition (JSON string); a JSON array of findings, "[]" when sound."""

def compile_graph_yaml(yaml: str) -> str:
    """Compile graph DSL YAML into a validated graph definition (JSON string)."""

def resolve_model(tier: str, available_json: str | None = None, override_json: str | None = None) -> str:
    """Resolve a capability tier to a {provider, model, recommended} choice (JSON string)."""

def available_providers() -> str:
    """The providers usable in the current process environment (JSON array of strings)."""

def list_components() -> str:
    """The component kinds the registry knows how to build (JSON array of strings)."""

def list_prebuilt() -> str:
    """Every prebuilt micro-agent definition (JSON array)."""

def run_component(kind: str, params_json: str, channels_json: str) -> str:
    """Run a single component over the given channels; the channels it writes (JSON object)."""

def run_prebuilt(name: str, input_json: str, options_json: str | None = None) -> str:
    """Run a prebuilt micro-agent; the final channels, resolved model and status (JSON object)."""

def run_graph(definition_json: str, input_json: str, options_json: str | None = None) -> str:
    """Run a whole graph definition; {channels, state, status} and, when asked, events (JSON object)."""

def resume_graph(definition_json: str, state_json: str, options_json: str | None = None) -> str:
    """Continue a suspended run from the state of an earlier result (JSON object, as run_graph)."""
