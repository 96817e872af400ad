"""A value of the wrong type is named by its Python type and the Python type expected, with the
note naming the argument, in every class alike."""
import uuid

import pytest

A, B = str(uuid.uuid4()), str(uuid.uuid4())


@pytest.mark.parametrize("call, message, argument", [
    (lambda g: g.begin_transaction().add_node("P", [1]), "'list' object is not an instance of 'dict'", "properties"),
    (lambda g: g.begin_transaction().add_node("P", None), "'None' is not an instance of 'dict'", "properties"),
    (lambda g: g.begin_transaction().add_edge(A, B, "R", ["x"]), "'list' object is not an instance of 'dict'",
     "properties"),
    (lambda g: g.bulk_loader(10).add_node("P", (1,)), "'tuple' object is not an instance of 'dict'", "properties"),
    (lambda g: g.add_node_embedding(A, "0.5", "m"), "'str' object is not an instance of 'Sequence[float]'", "vector"),
    (lambda g: g.add_node_embedding(A, 3, "m"), "'int' object is not an instance of 'Sequence'", "vector"),
    (lambda g: g.knn_nodes("abc", 1, "m"), "'str' object is not an instance of 'Sequence[float]'", "query_vector"),
    (lambda g: g.search_hybrid(vector="abc", model="m"), "'str' object is not an instance of 'Sequence[float]'",
     "vector"),
])
def test_wrong_types_name_the_python_types(graph, call, message, argument):
    with pytest.raises(TypeError) as refused:
        call(graph)
    assert str(refused.value) == message
    assert f"while processing '{argument}'" in getattr(refused.value, "__notes__", [])
