"""The repository's stand-in kit package honours the calls the native module
makes of it."""

from __future__ import annotations

import pytest

from conftest import KIT_DIR


@pytest.fixture
def tunnel_errors(kit):
    import orvan_ai.core.tunnels.errors as errors

    return errors


def test_core_error_classes_take_the_native_arguments(kit):
    http = kit.HTTPError(402, "http://h/p", "Payment Required", '{"a":1}', {"a": 1})
    paid = kit.PaymentRequiredError.from_http_error(http)
    assert isinstance(paid, kit.PaymentRequiredError) and isinstance(paid, kit.HTTPError)
    assert (paid.status, paid.url, paid.message, paid.body_snippet, paid.detail) == (
        402, "http://h/p", "Payment Required", '{"a":1}', {"a": 1})
    limit = kit.UsageLimitError("m", "jobs", 1.0, 2.0, "free", None, "https://u")
    assert (limit.retry_after_seconds, limit.upgrade_url) == (None, "https://u")
    for name in ("ValidationError", "AuthenticationError", "ConfigError", "TimeoutError", "JobError", "OrvanError"):
        e = getattr(kit, name)("text")
        assert isinstance(e, kit.OrvanError) and str(e) == "text"
    assert kit.TimeoutError is not TimeoutError


@pytest.mark.parametrize(
    "name",
    ["TunnelConfigurationError", "TunnelAPIError", "LeaseError", "ConnectorError", "GatewayError",
     "LocalAppError", "TunnelError"],
)
def test_tunnel_error_classes_take_one_message(tunnel_errors, name):
    e = getattr(tunnel_errors, name)("api_key is required")
    assert isinstance(e, tunnel_errors.TunnelError)
    assert str(e) == "api_key is required"


def test_the_stand_in_lives_in_the_repository(kit):
    assert kit.__file__.startswith(str(KIT_DIR))
