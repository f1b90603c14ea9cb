"""Stand-in for the kit's ``orvan_ai.core.errors``.

The native module raises core failures as instances of these classes, calling
each with positional arguments only:

- ``ValidationError(text)``, ``AuthenticationError(text)``,
  ``ConfigError(text)``, ``TimeoutError(text)``, ``JobError(text)``,
  ``OrvanError(text)``;
- ``HTTPError(status, url, message, body_snippet, detail)`` where ``detail``
  is the body parsed as JSON (or None);
- ``UsageLimitError(message, api, current, limit, tier, retry_after_seconds,
  upgrade_url)``;
- ``PaymentRequiredError.from_http_error(http_error)`` for HTTP 402 answers.
"""

from __future__ import annotations

from typing import Any, Optional


class OrvanError(Exception):
    """Base class of the kit's errors."""


class ValidationError(OrvanError):
    """Invalid input or an answer that does not have the expected form."""


class AuthenticationError(OrvanError):
    """The API key is missing or was refused."""


class ConfigError(OrvanError):
    """A configuration problem."""


class TimeoutError(OrvanError):  # noqa: A001 - the kit's own class of this name
    """An operation ran out of time."""


class JobError(OrvanError):
    """A job failed."""


class HTTPError(OrvanError):
    """A failed HTTP exchange with the backend (status 0: no answer)."""

    def __init__(
        self,
        status: int,
        url: str,
        message: str,
        body_snippet: Optional[str] = None,
        detail: Any = None,
    ) -> None:
        text = f"HTTP {status} for {url}: {message}" if url else message
        super().__init__(text)
        self.status = status
        self.url = url
        self.message = message
        self.body_snippet = body_snippet
        self.detail = detail


class PaymentRequiredError(HTTPError):
    """An HTTP 402 answer: the request needs a payment."""

    @classmethod
    def from_http_error(cls, error: HTTPError) -> "PaymentRequiredError":
        return cls(error.status, error.url, error.message, error.body_snippet, error.detail)


class UsageLimitError(OrvanError):
    """A usage limit of the account's tier was reached (HTTP 429)."""

    def __init__(
        self,
        message: str,
        api: str,
        current: float,
        limit: float,
        tier: str,
        retry_after_seconds: Optional[int] = None,
        upgrade_url: str = "",
    ) -> None:
        super().__init__(message)
        self.message = message
        self.api = api
        self.current = current
        self.limit = limit
        self.tier = tier
        self.retry_after_seconds = retry_after_seconds
        self.upgrade_url = upgrade_url
