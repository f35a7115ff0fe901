"""Type checkers find the installed stub package and check calls against it."""
import subprocess
import sys
import textwrap


def mypy(tmp_path, source):
    script = tmp_path / "use_velmora.py"
    script.write_text(textwrap.dedent(source))
    # Run from the script's folder so nothing but the installed packages can answer for `velmora`.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", script.name],
                          cwd=tmp_path, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def test_mypy_accepts_correct_use(tmp_path):
    code, out = mypy(tmp_path, """
        import json
        import velmora

        hits: str = velmora.run_component("truncator", json.dumps({"from": "t", "into": "s", "maxChars": 3}), "{}")
        result: dict[str, object] = json.loads(velmora.run_graph("{}", "{}", options_json=None))
        choice = velmora.resolve_model("fast", override_json='{"provider": "mock"}')
        print(hits, result, choice.upper(), velmora.engine_version())
    """)
    assert code == 0, out


def test_mypy_reports_wrong_use(tmp_path):
    code, out = mypy(tmp_path, """
        import velmora

        velmora.run_prebuilt("summarizer", 42)
        velmora.list_components("x")
        n: int = velmora.engine_version()
        velmora.run_graph(definition="{}", input_json="{}")
        velmora.run_graph("{}", "{}", None, {"f": len})
        velmora.resume_graph("{}", "{}", functions={"f": 3})
    """)
    assert code == 1, out
    assert 'Argument 2 to "run_prebuilt" has incompatible type "int"; expected "str"' in out
    assert 'Too many arguments for "list_components"' in out
    assert 'Incompatible types in assignment (expression has type "str", variable has type "int")' in out
    assert 'Unexpected keyword argument "definition" for "run_graph"' in out
    assert 'Too many positional arguments for "run_graph"' in out
    assert 'Dict entry 0 has incompatible type "str": "int"' in out


def test_mypy_strict_accepts_the_functions_example(tmp_path):
    import pathlib

    example = pathlib.Path(__file__).resolve().parents[1] / "examples" / "support_agent.py"
    code, out = mypy(tmp_path, example.read_text())
    assert code == 0, out
