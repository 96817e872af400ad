# Type information of the extension module vetchdb (vetchdb.abi3.so), for type checkers and
# editors. tests/python/test_stubs.py checks it against the built module with mypy's stubtest.
#
# Arguments: where the module takes a dict of properties it takes a dict with str keys and values
# that are None, bool, int, float, str, bytes, list, tuple or dict (nested alike); it hands values
# back as None, bool, int, float, str, bytes, list and dict. Node and edge ids travel as UUID
# text. Counts and sizes take an int or any object with __index__.
from collections.abc import Iterator
from types import TracebackType
from typing import Any, Literal, Protocol, Self, SupportsFloat, SupportsIndex, TypedDict, final, type_check_only

__all__ = [
    "Graph",
    "VtqlResult",
    "ProfileResult",
    "QueryResult",
    "Transaction",
    "BulkLoader",
    "ELReasoner",
    "Inference",
    "__version__",
    "__author__",
]

__version__: str
__author__: str

# A row of a query result: the projected column names and their values.
_Row = dict[str, Any]
# A property map given to a write.
_Properties = dict[str, Any]

@type_check_only
class _FloatSequence(Protocol):
    """An embedding vector: a list, a tuple, a NumPy array or any other sequence of numbers (a str
    is refused)."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...
    def __iter__(self) -> Iterator[SupportsFloat]: ...

# ---- results of Graph's methods ---------------------------------------------------------------

@type_check_only
class _Schema(TypedDict):
    node_labels: list[str]
    edge_types: list[str]
    node_counts: dict[str, int]
    edge_counts: dict[str, int]
    total_nodes: int
    total_edges: int
    node_properties: dict[str, list[str]]
    edge_properties: dict[str, list[str]]

@type_check_only
class _PlannerStats(TypedDict):
    # Numbers as text: the average degree with two decimals.
    total_nodes: str
    total_edges: str
    avg_degree: str

@type_check_only
class _Analyzer(TypedDict, total=False):
    language: str | None
    stemming: bool | None
    stopwords: bool | None
    ascii_folding: bool | None

@type_check_only
class _AnalyzerDescription(TypedDict):
    language: str | None
    stemming: bool
    stopwords: bool
    ascii_folding: bool

@type_check_only
class _IndexDescription(TypedDict):
    name: str
    label: str
    property: str
    type: Literal["Hash", "BTree", "FullText", "Taxonomy"]
    analyzer: _AnalyzerDescription | None

@type_check_only
class _HybridHit(TypedDict):
    node_id: str
    score: float
    text_rank: int | None
    vector_rank: int | None

@type_check_only
class _HybridExplainHit(TypedDict):
    node_id: str
    score: float
    text_rank: int | None
    text_score: float | None
    vector_rank: int | None
    vector_distance: float | None

@type_check_only
class _BranchStats(TypedDict):
    requested: int
    returned: int
    underfilled: bool

@type_check_only
class _HybridExplanation(TypedDict):
    hits: list[_HybridExplainHit]
    k: int
    rrf_k: float
    overfetch: int
    candidates: int
    ef_search: int | None
    text_index: str | None
    allowed_set_size: int | None
    text: _BranchStats | None
    vector: _BranchStats | None
    vector_path: Literal["unfiltered", "exact_over_allowed", "hnsw_filtered"] | None

_UpsertOutcome = Literal["created", "updated", "unchanged"]

@type_check_only
class _TurtleImportReport(TypedDict):
    classes_added: int
    subclass_edges_added: int
    instances_added: int
    triples_skipped: int
    edges_created: int
    placeholders_created: int
    warnings: list[str]

@type_check_only
class _TurtleExportReport(TypedDict):
    classes: int
    subclass_edges: int
    individuals: int
    type_triples: int
    edges: int
    literals: int
    triples_written: int
    skipped: list[str]

@type_check_only
class _ShaclViolation(TypedDict):
    focus_node: str
    shape: str
    constraint: str
    path: str | None
    value: Any
    message: str
    severity: Literal["Violation", "Warning", "Info"]

@type_check_only
class _ShaclReport(TypedDict):
    conforms: bool
    violations: list[_ShaclViolation]
    notes: list[str]
    shapes: int
    property_shapes: int
    constraints: int
    ignored: list[str]
    warnings: list[str]

# ---- results of VTQL statements ---------------------------------------------------------------

@type_check_only
class _WriteSummary(TypedDict):
    nodes_created: int
    edges_created: int
    nodes_deleted: int
    edges_deleted: int
    nodes_updated: int
    edges_updated: int
    properties_changed: int
    created_ids: list[str]

@type_check_only
class _PathMetrics(TypedDict):
    bindings_examined: int
    bindings_emitted: int
    frontier_states_visited: int
    cycle_prunes: int
    max_depth_observed: int

@type_check_only
class _BulkLoadStats(TypedDict):
    nodes: int
    edges: int
    duration_secs: float
    nodes_per_second: float

@type_check_only
class _InferenceDict(TypedDict):
    sub: str
    super_class: str
    rule: Literal["CR1", "CR2", "CR3"]

# ---- the classes ------------------------------------------------------------------------------

@final
class Graph:
    """An open database (a directory, or one in memory). Made by the static constructors; `with`
    closes it at the end of the block."""

    @staticmethod
    def open(path: str) -> Graph: ...
    @staticmethod
    def open_with_profile(path: str, profile: str = "default") -> Graph: ...
    @staticmethod
    def open_with_options(path: str, engine: str = "kiln", profile: str = "default") -> Graph: ...
    @staticmethod
    def in_memory() -> Graph: ...
    @staticmethod
    def in_memory_with_profile(profile: str = "default") -> Graph: ...
    @staticmethod
    def in_memory_with_options(engine: str = "kiln", profile: str = "default") -> Graph: ...
    def execute_vtql(self, query: str) -> VtqlResult: ...
    def begin_transaction(self, isolation: str | None = None) -> Transaction: ...
    def bulk_loader(self, batch_size: SupportsIndex) -> BulkLoader: ...
    # Schema summary and statistics.
    def get_labels(self) -> list[str]: ...
    def get_edge_types(self) -> list[str]: ...
    def get_schema(self) -> _Schema: ...
    def get_label_properties(self, label: str) -> list[str]: ...
    def get_label_count(self, label: str) -> int: ...
    def get_edge_type_properties(self, edge_type: str) -> list[str]: ...
    def get_edge_type_count(self, edge_type: str) -> int: ...
    def node_count(self) -> int: ...
    def rebuild_schema(self) -> None: ...
    def get_stats(self) -> _PlannerStats: ...
    # Secondary indexes.
    def create_index(
        self,
        label: str,
        property: str,
        index_type: Literal["hash", "btree", "fulltext", "taxonomy"] = "hash",
        analyzer: _Analyzer | None = None,
    ) -> str: ...
    def describe_index(self, index_name: str) -> _IndexDescription | None: ...
    def drop_index(self, index_name: str) -> None: ...
    # (name, label, property, type) sorted by name; type is "Hash", "BTree", "FullText" or "Taxonomy".
    def list_indexes(self) -> list[tuple[str, str, str, str]]: ...
    # Embeddings, vector and hybrid search.
    def add_node_embedding(self, node_id: str, vector: _FloatSequence, model: str) -> None: ...
    def add_edge_embedding(self, edge_id: str, vector: _FloatSequence, model: str) -> None: ...
    def add_path_reference_embedding(self, name: str, node_model: str, edge_model: str, vector: _FloatSequence) -> None: ...
    def get_node_embedding(self, node_id: str, model: str) -> list[float]: ...
    # (node id, cosine distance), nearest first.
    def knn_nodes(
        self, query_vector: _FloatSequence, k: SupportsIndex, model: str, ef_search: SupportsIndex | None = None
    ) -> list[tuple[str, float]]: ...
    def search_hybrid(
        self,
        text: str | None = None,
        vector: _FloatSequence | None = None,
        model: str | None = None,
        k: SupportsIndex = 10,
        ef: SupportsIndex | None = None,
        label: str | None = None,
        props: _Properties | None = None,
        text_index: str | None = None,
        rrf_k: float = 60.0,
    ) -> list[_HybridHit]: ...
    def search_hybrid_explain(
        self,
        text: str | None = None,
        vector: _FloatSequence | None = None,
        model: str | None = None,
        k: SupportsIndex = 10,
        ef: SupportsIndex | None = None,
        label: str | None = None,
        props: _Properties | None = None,
        text_index: str | None = None,
        rrf_k: float = 60.0,
    ) -> _HybridExplanation: ...
    # Upserts and deletion by business key. A link is a dict with "type", "target_label",
    # "target_key", "target_key_value" and the optional "props" (a dict) and "stub" (a bool); a
    # request of upsert_many a dict with "label", "key", "props" and the optional "vector",
    # "model" and "links".
    def upsert(
        self,
        label: str,
        key: str,
        props: _Properties,
        vector: _FloatSequence | None = None,
        model: str | None = None,
        links: list[dict[str, Any]] | None = None,
    ) -> tuple[_UpsertOutcome, str]: ...
    def upsert_many(self, requests: list[dict[str, Any]]) -> list[tuple[_UpsertOutcome, str]]: ...
    def delete(self, label: str, key: str, value: Any) -> str | None: ...
    # RDF, OWL and SHACL.
    def import_turtle(self, ttl_source: str) -> _TurtleImportReport: ...
    def export_turtle(self) -> tuple[str, _TurtleExportReport]: ...
    def export_owl_file(self, path: str) -> _TurtleExportReport: ...
    def rdf_prefixes(self) -> dict[str, str]: ...
    def validate_shapes(self, shapes_turtle: str) -> _ShaclReport: ...
    # Arrow IPC streams.
    def to_arrow(self, label: str | None = None) -> bytes: ...
    def edges_to_arrow(self) -> bytes: ...
    def to_arrow_complete(self, label: str | None = None) -> tuple[bytes, bytes]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None, _traceback: TracebackType | None
    ) -> Literal[False]: ...

@final
class VtqlResult:
    """The result of one VTQL statement. `kind` tells which of the attributes query, write,
    explain, profile and message holds it; the others are None. A query result is also a sequence
    of row dicts."""

    @property
    def kind(self) -> Literal["query", "write", "index", "explain", "profile", "export", "message"]: ...
    @property
    def summary(self) -> str: ...
    @property
    def query(self) -> QueryResult | None: ...
    @property
    def write(self) -> _WriteSummary | None: ...
    @property
    def explain(self) -> str | None: ...
    @property
    def profile(self) -> ProfileResult | None: ...
    @property
    def message(self) -> str | None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: SupportsIndex, /) -> _Row: ...
    def __iter__(self) -> Iterator[_Row]: ...

@final
class QueryResult:
    @property
    def columns(self) -> list[str]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: SupportsIndex, /) -> _Row: ...
    def __iter__(self) -> Iterator[_Row]: ...

@final
class ProfileResult:
    @property
    def plan(self) -> str: ...
    @property
    def statement_type(self) -> str: ...
    @property
    def execution_ms(self) -> float: ...
    @property
    def rows_returned(self) -> int: ...
    @property
    def columns(self) -> list[str]: ...
    @property
    def path_query(self) -> bool: ...
    @property
    def path_metrics(self) -> _PathMetrics | None: ...

@final
class Transaction:
    def add_node(self, label: str, properties: _Properties) -> str: ...
    def add_edge(self, source: str, target: str, edge_type: str, properties: _Properties | None = None) -> str: ...
    def commit(self) -> None: ...
    def rollback(self) -> None: ...

@final
class BulkLoader:
    def add_node(self, label: str, properties: _Properties) -> str: ...
    def add_edge(self, source_id: str, target_id: str, label: str) -> None: ...
    def finish(self) -> _BulkLoadStats: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None, _traceback: TracebackType | None
    ) -> Literal[False]: ...

@final
class ELReasoner:
    def __init__(self) -> None: ...
    def register_class(self, node_id: str, label: str) -> None: ...
    def assert_subclass(self, sub: str, super_class: str) -> list[Inference]: ...
    def assert_conjunction(self, left: str, right: str, result: str) -> list[Inference]: ...
    def assert_existential(self, sub: str, role: str, filler: str) -> list[Inference]: ...
    def assert_existential_domain(self, role: str, filler: str, result: str) -> list[Inference]: ...
    def classify_all(self) -> list[Inference]: ...
    def is_subclass_of(self, sub: str, super_class: str) -> bool: ...
    def superclasses(self, node: str) -> list[str]: ...
    def subclasses(self, node: str) -> list[str]: ...
    def axiom_count(self) -> int: ...
    def derived_count(self) -> int: ...
    def derived_inferences(self) -> list[Inference]: ...

@final
class Inference:
    @property
    def sub(self) -> str: ...
    @property
    def super_class(self) -> str: ...
    @property
    def rule(self) -> Literal["CR1", "CR2", "CR3"]: ...
    def to_dict(self) -> _InferenceDict: ...
