# Shared fixtures: a fresh memory file per test, in its own folder, and the
# handle on it. Every handle a test opens is dropped before the folder goes.
import gc

import pytest

import ombry


@pytest.fixture
def memory_path(tmp_path):
    yield str(tmp_path / "memory.db")
    gc.collect()


@pytest.fixture
def mem(memory_path):
    handle = ombry.Ombry(memory_path)
    yield handle
    del handle
    gc.collect()
