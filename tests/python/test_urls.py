"""URL functions: results, environment resolution and their error mapping."""

from __future__ import annotations

import orvan_ai_py as m
import pytest

BACKEND_VARIABLES = [
    "ORVAN_BACKEND_URL_OVERRIDE", "ENVIRONMENT", "APP_ENVIRONMENT", "RAILWAY_ENVIRONMENT",
    "RAILWAY_ENVIRONMENT_NAME", "ENV", "PROD_ORVAN_BACKEND_URL", "DEV_ORVAN_BACKEND_URL",
    "ORVAN_BACKEND_URL", "ORVAN_API_URL", "PROD_BACKEND_URL", "DEV_BACKEND_URL", "BACKEND_URL",
    "LOCAL_BACKEND_URL", "ORVAN_FRONTEND_URL",
]


@pytest.fixture
def clean_env(monkeypatch):
    for name in BACKEND_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: m.normalize_backend_base("https://Api.Example.com/api/v1/?q=1#f"), "https://api.example.com"),
        (lambda: m.normalize_backend_base("https://h/x/api"), "https://h/x"),
        (lambda: m.normalize_inference_base("https://h/chat/completions"), "https://h/"),
        (lambda: m.normalize_inference_base("https://h/v1/chat/completions?k=v#f"), "https://h/v1?k=v"),
        (lambda: m.make_container_url("localhost", 8000), "http://localhost:8000/"),
        (lambda: m.make_container_url("localhost", 80), "http://localhost/"),
        (lambda: m.validate_container_url("HTTPS://EXAMPLE.COM"), "https://example.com/"),
        (lambda: m.local_backend_url(), "http://localhost:8000"),
        (lambda: m.local_backend_url("h", 1), "http://h:1"),
        (lambda: m.local_backend_url(port=9), "http://localhost:9"),
        (lambda: m.join_url("https://h/", "x"), "https://h/x"),
        (lambda: m.join_url("https://h///", ""), "https://h"),
        (lambda: m.backend_me_url(""), "/api/v1/me"),
    ],
)
def test_url_results(call, expected):
    result = call()
    assert type(result) is str
    assert result == expected


def test_backend_url_base_reads_the_environment_at_each_call(clean_env):
    assert m.backend_url_base() == "http://localhost:8000"
    clean_env.setenv("ORVAN_BACKEND_URL", "https://b.example ")
    assert m.backend_url_base() == "https://b.example "
    assert m.backend_url_api().startswith("https://b.example")
    clean_env.setenv("ORVAN_FRONTEND_URL", "https://f.example")
    assert m.frontend_url_base() == "https://f.example"


def test_built_in_addresses_have_the_expected_shape(clean_env):
    clean_env.setenv("ENVIRONMENT", "prod")
    for url in (m.backend_url_base(), m.frontend_url_base()):
        assert url.startswith("https://") and not url.endswith("/")
    for f in (m.backend_url_orvan_research_base, m.backend_url_orvan_research_openai,
              m.backend_url_orvan_research_anthropic):
        assert f().startswith(m.backend_url_base())


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: m.local_backend_url(port=None), TypeError),
        (lambda: m.local_backend_url(host=None), TypeError),
        (lambda: m.make_container_url("h", 65536), OverflowError),
        (lambda: m.make_container_url("h", -1), OverflowError),
        (lambda: m.join_url("a", 1), TypeError),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


FAILING = [
    (lambda: m.validate_container_url("ftp://h/x"), "unsupported scheme: ftp", "invalid input: "),
    (lambda: m.validate_container_url("example.com/path"), "relative URL without a base", "url parse error: "),
    (lambda: m.normalize_backend_base("http://"), "empty host", "url parse error: "),
    (lambda: m.make_container_url("bad host", 1), "invalid domain character", "url parse error: "),
]


@pytest.mark.parametrize("call, text, prefix", FAILING)
def test_url_errors_raise_the_kit_validation_error(kit, call, text, prefix):
    with pytest.raises(kit.ValidationError) as e:
        call()
    assert type(e.value) is kit.ValidationError
    assert e.value.args == (text,)


@pytest.mark.parametrize("call, text, prefix", FAILING)
def test_url_errors_without_the_kit_raise_value_error(no_kit, call, text, prefix):
    with pytest.raises(ValueError) as e:
        call()
    assert type(e.value) is ValueError
    assert e.value.args == (prefix + text,)
    assert e.value.__cause__ is None and e.value.__context__ is None


def test_url_errors_call_the_class_with_the_text_alone(fake_kit):
    from conftest import RECORDING_ERRORS

    errors = fake_kit(RECORDING_ERRORS)
    with pytest.raises(errors.ValidationError) as e:
        m.validate_container_url("ftp://h")
    assert e.value.recorded == ("unsupported scheme: ftp",)


def test_a_kit_class_that_refuses_its_arguments_gives_the_fallback(fake_kit):
    fake_kit(
        """
        class ValidationError(Exception):
            def __init__(self, a, b):
                super().__init__(a, b)
        """
    )
    with pytest.raises(ValueError) as e:
        m.validate_container_url("ftp://h")
    assert type(e.value) is ValueError
    assert str(e.value) == "invalid input: unsupported scheme: ftp"
    assert e.value.__context__ is None
