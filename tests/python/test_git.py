"""The commit recorded with traces, read from git's files without running git."""

import shutil
import subprocess

import pytest

from vexa.git import read_commit_sha

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="needs the git command to build repositories")


def git(cwd, *args):
    return subprocess.run(
        ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main", *args],
        cwd=cwd, check=True, capture_output=True, text=True,
    ).stdout.strip()


@pytest.fixture
def repo(tmp_path):
    git(tmp_path, "init", "-q")
    (tmp_path / "f").write_text("x")
    git(tmp_path, "add", "f")
    git(tmp_path, "commit", "-qm", "one")
    return tmp_path


def test_loose_packed_detached_and_subdirectory(repo):
    head = git(repo, "rev-parse", "HEAD")
    (repo / "sub" / "deeper").mkdir(parents=True)
    assert read_commit_sha(repo) == head
    assert read_commit_sha(repo / "sub" / "deeper") == head
    git(repo, "pack-refs", "--all")
    assert read_commit_sha(repo) == head
    git(repo, "checkout", "-q", "--detach")
    assert read_commit_sha(repo) == head


def test_linked_worktree(repo, tmp_path_factory):
    other = tmp_path_factory.mktemp("wt") / "linked"
    git(repo, "worktree", "add", "-q", "-b", "side", str(other))
    (other / "g").write_text("y")
    git(other, "add", "g")
    git(other, "commit", "-qm", "two")
    assert read_commit_sha(other) == git(other, "rev-parse", "HEAD") != read_commit_sha(repo)


def test_outside_a_repository_and_unborn_branch(tmp_path):
    assert read_commit_sha(tmp_path) is None
    git(tmp_path, "init", "-q")
    assert read_commit_sha(tmp_path) is None
