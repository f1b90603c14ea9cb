"""Route builders and the backoff rule as Python functions."""

from __future__ import annotations

import orvan_ai_py as m
import pytest


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: m.optimization_route_offline_jobs_base("v1"), "/v1/offline/jobs"),
        (lambda: m.optimization_route_offline_job_path("j1", "  V2 "), "/v2/offline/jobs/j1"),
        (lambda: m.optimization_route_offline_job_path("", "v1"), "/v1/offline/jobs/"),
        (lambda: m.optimization_route_offline_job_subpath("j", "events", "v1"), "/v1/offline/jobs/j/events"),
        (lambda: m.optimization_route_offline_job_subpath("j", "/events", "v1"), "/v1/offline/jobs/j/events"),
        (lambda: m.optimization_route_offline_job_subpath("j", "", "v1"), "/v1/offline/jobs/j/"),
        (lambda: m.optimization_route_online_sessions_base("V1"), "/v1/online/sessions"),
        (lambda: m.optimization_route_online_session_path("s é", "v2"), "/v2/online/sessions/s é"),
        (lambda: m.optimization_route_online_session_subpath("s", "", "v2"), "/v2/online/sessions/s/"),
        (lambda: m.optimization_route_policy_systems_base("v2"), "/v2/policy-optimization/systems"),
        (lambda: m.optimization_route_policy_system_path("p", "\u3000v1\t"), "/v1/policy-optimization/systems/p"),
        (lambda: m.optimization_route_gepa_api_version(), "v2"),
        (lambda: m.optimization_route_eval_api_version(), "v2"),
        (lambda: m.optimization_route_mipro_api_version(), "v1"),
    ],
)
def test_routes(call, expected):
    result = call()
    assert type(result) is str
    assert result == expected


@pytest.mark.parametrize("version", ["v3", " V3 ", "1", "", "\u200bv1"])
def test_unsupported_version_names_the_argument_as_passed(version):
    for call in (
        lambda: m.optimization_route_offline_jobs_base(version),
        lambda: m.optimization_route_offline_job_subpath("j", "s", version),
        lambda: m.optimization_route_policy_system_path("p", version),
    ):
        with pytest.raises(ValueError) as e:
            call()
        assert type(e.value) is ValueError
        assert str(e.value) == f"unsupported api version: {version}"


def test_gepa_and_eval_share_one_body():
    assert m.optimization_route_gepa_api_version() == m.optimization_route_eval_api_version()


@pytest.mark.parametrize(
    "base, maximum, consecutive, expected",
    [
        (1000, 60000, 0, 1000),
        (1000, 60000, 1, 1000),
        (1000, 60000, 2, 2000),
        (1000, 60000, 5, 16000),
        (1000, 60000, 10, 16000),
        (50000, 60000, 3, 60000),
        (70000, 60000, 0, 70000),
        (70000, 60000, 1, 60000),
        (2**63, 2**64 - 1, 3, 2**64 - 1),
        (0, 0, 2**32 - 1, 0),
    ],
)
def test_calculate_backoff(base, maximum, consecutive, expected):
    result = m.calculate_backoff(base, maximum, consecutive)
    assert type(result) is int
    assert result == expected
    assert m.calculate_backoff(consecutive=consecutive, max_ms=maximum, base_ms=base) == expected
