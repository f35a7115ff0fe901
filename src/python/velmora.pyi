"""Type stub of the native velmora extension module: thirteen functions, text in and text out.

Every argument is a ``str`` (most of them JSON documents) and every result is a ``str``; parse
results with your own JSON reader. Argument faults raise ``TypeError``; every operation error
raises ``ValueError`` whose single argument is the message text. docs/reference.md has the JSON
forms, examples and error texts in full.
"""

from collections.abc import AsyncIterator, Callable, Iterator, Mapping
from types import TracebackType

# Python functions a run may call (``functions=`` of run_graph and resume_graph), by where they are
# bound; each takes one str of JSON. docs/reference.md ("Functions") has what each receives.
NodeFunction = Callable[[str], str | None]
"""An action or tool node's function: returns a JSON object of channel updates as text, or None."""
ToolFunction = Callable[[str], str]
"""An agent tool's function: gets the call's arguments; returns the answer (JSON, or plain text)."""
ConditionFunction = Callable[[str], bool]
"""A condition's function: gets the channel map; returns whether the edge is taken."""
ModelFunction = Callable[[str], str]
"""A model's function: gets the request; returns the answer as JSON."""
GraphFunction = NodeFunction | ToolFunction | ConditionFunction | ModelFunction

def engine_version() -> str:
    """The version of the bound native engine, as plain text (not JSON), e.g. ``'1.4.0'``."""

def validate_graph_json(definition_json: str) -> str:
    """Check a graph definition for structural faults.

    Args:
        definition_json: a graph definition as a JSON object with ``id``, ``version``, ``name``,
            ``channels``, ``nodes``, ``edges`` and ``entryNodeId`` (optional: ``recursionLimit``,
            ``metadata``).

    Returns:
        A JSON array of findings ``{"code", "message", "path"}``; ``"[]"`` when the graph is sound.

    Raises:
        ValueError: ``invalid graph JSON: ...`` when the text is not a graph definition.
    """

def compile_graph_yaml(yaml: str) -> str:
    """Compile a graph written in the YAML graph language into a graph definition.

    Args:
        yaml: the YAML document (text, not a file name).

    Returns:
        The validated graph definition as compact JSON, ready for ``run_graph``.

    Raises:
        ValueError: the parse, language or structural fault, with its position where known.
    """

def resolve_model(tier: str, available_json: str | None = None, override_json: str | None = None) -> str:
    """Resolve a capability tier to a concrete provider and model.

    Args:
        tier: ``"frontier"``, ``"balanced"``, ``"fast"`` or ``"creative"`` (plain text, not JSON).
        available_json: a JSON array of provider names to choose from, e.g. ``'["ollama","openai"]'``;
            ``None`` takes the providers the environment configures (see ``available_providers``).
        override_json: ``null`` or a JSON object with the optional members ``provider`` and
            ``model`` that force the choice.

    Returns:
        A JSON object ``{"provider", "model", "recommended"}``; ``recommended`` is true only for
        the policy's own choice without an override. Nothing usable gives provider ``"mock"``.

    Raises:
        ValueError: ``unknown model tier '...'``, ``invalid available providers JSON: ...``,
            ``invalid override JSON: ...``, ``override must be a JSON object``,
            ``override.provider must be a string``, ``unknown provider '...'``,
            ``override.model must be a string``.
    """

def available_providers() -> str:
    """The providers the current environment makes usable, read anew at every call.

    Returns:
        A JSON array of provider names in the order of preference, e.g. ``'["openai","ollama"]'``;
        ``"[]"`` when nothing is configured.
    """

def list_components() -> str:
    """The 31 component kinds ``run_component`` and graph nodes can run.

    Returns:
        A JSON array of kind names, e.g. ``'["promptBuilder","jsonValidator",...]'``.
    """

def list_prebuilt() -> str:
    """The catalogue of the 16 prebuilt agents ``run_prebuilt`` and agent nodes can run.

    Returns:
        A JSON array of objects ``{"name", "description", "tier", "systemPrompt", "toolNames",
        "suspendForApproval", "outputChannel"}`` in catalogue order.
    """

def run_component(kind: str, params_json: str, channels_json: str) -> str:
    """Run one component once over a map of channel values.

    Args:
        kind: a component kind from ``list_components()``, e.g. ``"bm25Retriever"``.
        params_json: the component's build parameters as a JSON object (see docs/reference.md
            for each kind's parameters, required ones and defaults).
        channels_json: a JSON object from channel name to value that the component reads.

    Returns:
        A JSON object holding only the channels the component writes.

    Raises:
        ValueError: ``invalid params JSON: ...``, ``invalid channels JSON: ...``,
            ``channels must be a JSON object``, ``component '<kind>': unknown component kind: ...``,
            "component '<kind>': component <kind>: missing required param `<param>`" or
            "component '<kind>': component <kind>: param `<param>` is invalid: <reason>".
    """

def run_prebuilt(name: str, input_json: str, options_json: str | None = None) -> str:
    """Run one catalogue agent on an input, as a one-node graph.

    Args:
        name: a catalogue name from ``list_prebuilt()``, e.g. ``"summarizer"`` (exact spelling).
        input_json: any JSON document; it becomes the value of the ``input`` channel.
        options_json: ``null`` or a model override ``{"provider": ..., "model": ...}``; without it
            the agent's tier is resolved against the environment, offline to the mock model.

    Returns:
        A JSON object ``{"channels", "resolvedModel": {"model", "provider"}, "status"}``. The
        agent's answer is ``channels[<outputChannel>]``: its result object, whose ``reasoning``
        ends in ``final:<answer>``, or ``{"error": ...}`` when the provider call failed. The
        status is ``"completed"``, or ``"suspended"`` when a tool call waits for approval.

    Raises:
        ValueError: ``unknown prebuilt agent '...'``, ``invalid input JSON: ...``, the override
            errors of ``resolve_model``, ``runtime error: ...``.
    """

def run_graph(
    definition_json: str,
    input_json: str,
    options_json: str | None = None,
    *,
    functions: Mapping[str, GraphFunction] | None = None,
) -> str:
    """Run a whole graph definition from its entry node.

    Args:
        definition_json: a graph definition (JSON, or the output of ``compile_graph_yaml``) whose
            nodes name in their ``metadata`` the component, agent or subgraph they run.
        input_json: a JSON object of initial channel values.
        options_json: ``null`` or an object with the optional members ``subgraphs`` (subgraph id to
            definition), ``model`` (``{"provider", "model"}`` for agents that name none),
            ``events`` (true to return the event log) and ``runId``.
        functions: Python functions that the graph's bindings name: ``{"function": name}`` in a
            node's or condition's metadata or on an inline agent's tool, or the model choice
            ``{"provider": "function", "model": name}``. Each is called with one str of JSON while
            the run holds the interpreter lock for that call only.

    Returns:
        A JSON object ``{"channels", "state", "status"}`` (plus ``"events"`` when asked); status is
        ``"completed"``, ``"suspended"`` or ``"failed"``. Keep ``state`` to resume a suspended run.

    Raises:
        ValueError: ``invalid graph JSON: ...``, ``graph has findings: ...``, ``invalid input
            JSON: ...``, ``input must be a JSON object of channel values``, an option error, a
            binding error naming the node, condition or subgraph, ``runtime error: ...``.
    """

def resume_graph(
    definition_json: str,
    state_json: str,
    options_json: str | None = None,
    *,
    functions: Mapping[str, GraphFunction] | None = None,
) -> str:
    """Continue a suspended run of the same graph from its saved state.

    Args:
        definition_json: the same graph definition the run started with.
        state_json: the ``state`` member of the suspended result, as JSON text.
        options_json: ``null`` or an object with the optional members ``approve`` (approval keys
            or tool names to grant), ``toolResults`` (approval key to the answer of a caller-run
            tool), ``channels`` (values written before the run goes on), ``subgraphs``, ``model``
            and ``events``.
        functions: the functions the run was started with (they are not part of the state).

    Returns:
        A JSON object as ``run_graph`` returns.

    Raises:
        ValueError: the errors of ``run_graph``, ``invalid state JSON: ...``, ``invalid state: ...``,
            ``the state belongs to graph '...', not to graph '...'``, ``the state is <status>, not
            suspended: only a suspended run can be resumed``.
    """

class Stream(Iterator[str], AsyncIterator[str]):
    """The events of a run as they happen, each a JSON ``str``: iterate it with ``for`` or
    ``async for``. The last event is ``{"kind": "RunResult", "result": ...}``, the object
    ``run_graph`` would have returned. Leaving early (``break``, ``close()``, dropping the stream,
    cancelling the consuming task) stops the run."""

    def __iter__(self) -> "Stream": ...
    def __next__(self) -> str: ...
    def __aiter__(self) -> "Stream": ...
    async def __anext__(self) -> str: ...
    def close(self) -> None:
        """Stop the run, if it is still going, and end the stream."""
    def __enter__(self) -> "Stream": ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None: ...

def stream_graph(
    definition_json: str,
    input_json: str,
    options_json: str | None = None,
    *,
    functions: Mapping[str, GraphFunction] | None = None,
) -> Stream:
    """Run a graph as ``run_graph`` does and return at once the stream of its events.

    Args:
        definition_json: as for ``run_graph``.
        input_json: as for ``run_graph``.
        options_json: as for ``run_graph``.
        functions: as for ``run_graph``.

    Returns:
        A ``Stream``: each item a JSON event (the kinds ``run_graph`` records with
        ``"events": true``, and ``Token``, ``ToolCall``, ``ToolResult`` from agent nodes), the last
        ``{"kind": "RunResult", "result": ...}``.

    Raises:
        ValueError: the argument and binding errors of ``run_graph``, from this call; an error that
            ``run_graph`` would raise while running (``runtime error: ...``) from the stream.
    """

def stream_resume(
    definition_json: str,
    state_json: str,
    options_json: str | None = None,
    *,
    functions: Mapping[str, GraphFunction] | None = None,
) -> Stream:
    """Continue a suspended run as ``resume_graph`` does and return the stream of its events.

    Args:
        definition_json: as for ``resume_graph``.
        state_json: as for ``resume_graph``.
        options_json: as for ``resume_graph``.
        functions: as for ``resume_graph``.

    Returns:
        A ``Stream`` as ``stream_graph`` returns.

    Raises:
        ValueError: the errors of ``resume_graph``, as ``stream_graph`` raises them.
    """
