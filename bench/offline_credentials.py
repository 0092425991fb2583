"""Default credentials for the benchmarks that never reach the network: the
engine asks for them on every table id (also when the address names the
project), so the look-up is part of what a write costs."""

from __future__ import annotations

import json
import os
import tempfile


def offline_credentials() -> None:
    path = os.path.join(tempfile.mkdtemp(prefix="qeb-bench-"), "authorized_user.json")
    with open(path, "w") as out:
        json.dump({"type": "authorized_user", "client_id": "bench.apps.googleusercontent.com",
                   "client_secret": "bench", "refresh_token": "bench", "token": "bench-token",
                   "expiry": "2999-01-01T00:00:00Z"}, out)
    os.environ["GOOGLE_APPLICATION_CREDENTIALS"] = path
    os.environ["GOOGLE_CLOUD_PROJECT"] = "bench-project"
    os.environ["NO_GCE_CHECK"] = "true"
