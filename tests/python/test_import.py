import orvan_ai_py


def test_module_imports():
    assert orvan_ai_py.__name__ == "orvan_ai_py"
