"""The client's exact wire form, shared by the route modules that check it:
a request body of Content-Type exactly "application/json", without an
Authorization header, that is compact JSON with the expected keys in order
and no key twice; and the random tokens the service hands out (client
tokens, authorization codes)."""

import base64
import json
import secrets


def token():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode("ascii")


class WireError(Exception):
    pass


def no_duplicates(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise WireError("key given twice: %s" % key)
        seen.add(key)
    return dict(pairs)


def strict_body(request, keys):
    """The body as a dict, after the exact-form checks; raises WireError.

    keys: the expected keys in order (all required)."""
    content_type = request.header("content-type")
    if content_type != "application/json":
        raise WireError("Content-Type is %r, not application/json" % content_type)
    if request.header("authorization") is not None:
        raise WireError("an Authorization header was sent")
    try:
        text = request.body.decode("utf-8")
        value = json.loads(text, object_pairs_hook=no_duplicates)
    except (UnicodeDecodeError, ValueError) as error:
        raise WireError("body is not JSON: %s" % error)
    if not isinstance(value, dict):
        raise WireError("body is not a JSON object")
    if list(value.keys()) != list(keys):
        raise WireError("keys %s, expected %s" % (list(value.keys()), list(keys)))
    compact = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    if compact != text:
        raise WireError("body is not compact JSON: %r" % text)
    return value
