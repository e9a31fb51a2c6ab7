"""The type stubs in stubs/ against the built modules: the same attributes,
parameter names, kinds and defaults, and (for the core, whose binding library
writes them into the docstrings) the same result types. They are installed
once, as the stub-only packages <module>-stubs; with mypy available, a snippet
of correct and incorrect uses is type-checked against the installed copy."""

import ast
import inspect
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

import korvan_core
import korvan_cpu

STUBS = Path(__file__).resolve().parents[1] / "stubs"
MODULES = {"korvan_core": korvan_core, "korvan_cpu": korvan_cpu}
NO_DEFAULT = object()

# Declared for type checkers only: the buffer protocol (PEP 688 spells it
# __buffer__ from Python 3.12 on) and iteration through __getitem__.
TYPE_ONLY_MEMBERS = {
    ("NativeVectorBuffer", "__buffer__"),
    ("NativeVectorBuffer", "__iter__"),
    ("NativeMatrixBuffer", "__buffer__"),
}
# Runtime members that the stubs leave out: pickling support, and what every
# class has anyway.
UNSTUBBED_RUNTIME_MEMBERS = {
    "__doc__",
    "__module__",
    "__repr__",
    "__str__",
    "__getstate__",
    "__setstate__",
    "__reduce__",
    "__reduce_ex__",
}
ACCEPTS_SUBCLASSES = 1 << 10  # Py_TPFLAGS_BASETYPE


def is_public(name: str) -> bool:
    return not name.startswith("_") or name in {"__all__", "__version__"}


def is_member(name: str) -> bool:
    """Public names and dunders, not private helpers (_name, __mangled)."""
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


@dataclass(frozen=True)
class Param:
    name: str
    positional_only: bool
    default: Any = NO_DEFAULT


# ---- the stubs, read with ast ----


def stub_module(module_name: str) -> ast.Module:
    return ast.parse((STUBS / f"{module_name}.pyi").read_text(), filename=f"{module_name}.pyi")


def top_level_names(tree: ast.Module) -> dict[str, ast.stmt]:
    names: dict[str, ast.stmt] = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update((target.id, node) for target in node.targets if isinstance(target, ast.Name))
    return {name: node for name, node in names.items() if is_public(name)}


def stub_classes(module_name: str) -> dict[str, ast.ClassDef]:
    names = top_level_names(stub_module(module_name))
    return {name: node for name, node in names.items() if isinstance(node, ast.ClassDef)}


def class_members(node: ast.ClassDef) -> dict[str, ast.stmt]:
    members: dict[str, ast.stmt] = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            members[item.name] = item
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            members[item.target.id] = item
    return members


def decorator_names(node: ast.FunctionDef | ast.ClassDef) -> set[str]:
    return {ast.unparse(decorator) for decorator in node.decorator_list}


def stub_params(function: ast.FunctionDef, bound: bool) -> list[Param]:
    """The parameters, without self or cls when bound."""
    args = function.args
    assert args.vararg is None and args.kwarg is None and not args.kwonlyargs, function.name
    positional = [(arg, True) for arg in args.posonlyargs] + [(arg, False) for arg in args.args]
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    params = [Param(arg.arg, only, default) for (arg, only), default in zip(positional, defaults)]
    return params[1:] if bound else params


def annotation_head(annotation: ast.expr) -> str:
    """The class an annotation names: dict for dict[str, int], X for ClassVar[X]."""
    if isinstance(annotation, ast.Subscript):
        if ast.unparse(annotation.value) == "ClassVar":
            return annotation_head(annotation.slice)
        return annotation_head(annotation.value)
    return ast.unparse(annotation)


def stub_return(function: ast.FunctionDef) -> str:
    assert function.returns is not None, f"{function.name} has no return annotation"
    return ast.unparse(function.returns)


# ---- korvan_core at runtime: the signatures in the binding library's docstrings ----

PYBIND_SIGNATURE = re.compile(r"^(?:\d+\. )?(?P<name>\w*)\((?P<params>.*)\) -> (?P<result>.+)$")
UNNAMED = re.compile(r"arg\d+")


def split_top_level(text: str) -> list[str]:
    pieces, depth, start = [], 0, 0
    for k, char in enumerate(text):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            pieces.append(text[start:k].strip())
            start = k + 1
    tail = text[start:].strip()
    return pieces + [tail] if tail else pieces


def parse_pybind_params(text: str) -> list[Param]:
    params: list[Param] = []
    for piece in split_top_level(text):
        if piece == "/":
            params = [Param(p.name, True, p.default) for p in params]
            continue
        head, _, default = piece.partition(" = ")
        name = head.split(":")[0]
        # Arguments registered without a name take no keyword.
        positional_only = bool(UNNAMED.fullmatch(name))
        params.append(Param(name, positional_only, ast.literal_eval(default) if default else NO_DEFAULT))
    return params


def pybind_signatures(doc: str) -> list[tuple[list[Param], str]]:
    """(parameters, result) of every overload the docstring lists."""
    lines = doc.splitlines()
    if "Overloaded function." in lines:
        lines = [line for line in lines if re.match(r"\d+\. ", line)]
    else:
        lines = lines[:1]
    signatures = []
    for line in lines:
        match = PYBIND_SIGNATURE.match(line)
        assert match, line
        signatures.append((parse_pybind_params(match["params"]), match["result"].replace("korvan_core.", "")))
    return signatures


def same_result(stub: str, runtime: str) -> bool:
    """A bare runtime 'list' or 'tuple' stands for any parametrization of it."""
    if stub == runtime or (runtime == "object" and stub == "Any"):
        return True
    return "[" not in runtime and stub.split("[")[0] == runtime


def param_mismatches(stub: list[Param], runtime: list[Param]) -> list[str]:
    if len(stub) != len(runtime):
        return [f"stub {stub} vs runtime {runtime}"]
    return [
        f"stub {s} vs runtime {r}"
        for s, r in zip(stub, runtime)
        if s.positional_only != r.positional_only
        or (not r.positional_only and s.name != r.name)
        or (type(s.default), s.default) != (type(r.default), r.default)
    ]


# ---- the attribute sets ----


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_and_module_name_the_same_public_attributes(module_name):
    module = MODULES[module_name]
    stubbed = top_level_names(stub_module(module_name))
    assert set(stubbed) == {name for name in vars(module) if is_public(name)}
    for name, node in stubbed.items():
        value = getattr(module, name)
        if isinstance(node, ast.ClassDef):
            assert inspect.isclass(value), name
        elif isinstance(node, ast.FunctionDef):
            assert callable(value) and not inspect.isclass(value), name
        elif isinstance(node, ast.AnnAssign):
            assert type(value).__name__ == annotation_head(node.annotation), name
        else:
            assert ast.literal_eval(node.value) == value, name


@pytest.mark.parametrize(("module_name", "class_name"), [(m, c) for m in MODULES for c in stub_classes(m)])
def test_stub_classes_declare_the_runtime_members(module_name, class_name):
    cls = getattr(MODULES[module_name], class_name)
    node = stub_classes(module_name)[class_name]
    stubbed = {name for name in class_members(node) if (class_name, name) not in TYPE_ONLY_MEMBERS}
    runtime = {name for name in vars(cls) if is_member(name)} - UNSTUBBED_RUNTIME_MEMBERS
    assert stubbed == runtime
    assert ("final" in decorator_names(node)) == (not cls.__flags__ & ACCEPTS_SUBCLASSES)
    for name, member in class_members(node).items():
        if isinstance(member, ast.FunctionDef):
            is_property = isinstance(inspect.getattr_static(cls, name, None), property)
            assert ("property" in decorator_names(member)) == is_property, name
        else:
            assert ast.unparse(member.annotation).startswith("ClassVar["), name
            assert type(getattr(cls, name)).__name__ == annotation_head(member.annotation), name


@pytest.mark.parametrize(("class_name", "member", "holds"), [
    ("NativeVectorBuffer", "__buffer__", lambda: memoryview(korvan_core.NativeVectorBuffer([1.0])).format == "f"),
    ("NativeVectorBuffer", "__iter__", lambda: list(korvan_core.NativeVectorBuffer([1.0, 2.0])) == [1.0, 2.0]),
    ("NativeMatrixBuffer", "__buffer__", lambda: memoryview(korvan_core.NativeMatrixBuffer([[1.0]])).format == "f"),
])
def test_type_only_members_describe_real_behaviour(class_name, member, holds):
    assert member in class_members(stub_classes("korvan_core")[class_name])
    assert holds()


# ---- signatures ----


def core_functions():
    for name, node in top_level_names(stub_module("korvan_core")).items():
        if isinstance(node, ast.FunctionDef):
            yield pytest.param(node, getattr(korvan_core, name, None), False, id=name)
        elif isinstance(node, ast.ClassDef):
            for member_name, member in class_members(node).items():
                if isinstance(member, ast.FunctionDef) and (name, member_name) not in TYPE_ONLY_MEMBERS:
                    runtime = inspect.getattr_static(getattr(korvan_core, name, None), member_name, None)
                    runtime = runtime.fget if isinstance(runtime, property) else runtime
                    yield pytest.param(member, runtime, True, id=f"{name}.{member_name}")


@pytest.mark.parametrize(("stub", "runtime", "bound"), list(core_functions()))
def test_core_signatures_match_the_binding(stub, runtime, bound):
    assert runtime is not None, "not in the module"
    params = stub_params(stub, bound)
    result = stub_return(stub)
    mismatches = []
    # An overloaded method matches when one of its overloads does.
    for runtime_params, runtime_result in pybind_signatures(runtime.__doc__):
        found = param_mismatches(params, runtime_params[1:] if bound else runtime_params)
        if not same_result(result, runtime_result):
            found.append(f"returns {result}, runtime {runtime_result}")
        if not found:
            return
        mismatches += found
    pytest.fail("; ".join(mismatches))


def cpu_signatures():
    for class_name, node in stub_classes("korvan_cpu").items():
        cls = getattr(korvan_cpu, class_name, None)
        for name, member in class_members(node).items():
            runtime = cls if name == "__new__" else getattr(cls, name, None)
            yield pytest.param(member, runtime, id=f"{class_name}.{name}")


@pytest.mark.parametrize(("stub", "runtime"), list(cpu_signatures()))
def test_cpu_signatures_match_the_text_signatures(stub, runtime):
    assert runtime is not None, "not in the module"
    parameters = list(inspect.signature(runtime).parameters.values())
    if not inspect.isclass(runtime):
        parameters = parameters[1:]  # $self
    expected = [
        Param(p.name, p.kind is p.POSITIONAL_ONLY, NO_DEFAULT if p.default is p.empty else p.default)
        for p in parameters
    ]
    assert param_mismatches(stub_params(stub, bound=True), expected) == []


# ---- a type checker's view ----

CORRECT_USE = """\
import numpy as np
import korvan_core as kc
import korvan_cpu as kcpu
X = kc.NativeMatrixBuffer([[1.0, 2], [3, 4], [5, 6]])
y = kc.NativeVectorBuffer(np.arange(3.0))
Xn = kc.NativeMatrixBuffer(np.ones((3, 2), dtype=np.float32))
data: memoryview = memoryview(X)
sizes: int = X.n_samples + X.size + X.nbytes + len(y)
values: list[float] = [v for v in y] + X.row(0) + X.centered_column(0, np.float32(3)).select(range(2)).to_list()
picked: kc.NativeMatrixBuffer = X.select_rows(np.array([2, 2, 0]))
metric_ids: list[int | str] = [0, "R2", int(kc.Spearman)]
scores: list[list[float]] = kc.score_combos_buffer(X, y, np.array([[0, 1]]), metric_ids=metric_ids, mi_bins=8)
indices, offsets = kc.pack_combos([[0, 2], (1,)])
first: int = indices[0] + offsets[-1] + kc.MetricId(2).value + [10, 20][kc.MetricId.Spearman]
table = kc.NativeReportTable()
table.append({3, 1}, (n for n in "ab"), ["r2"], {"r2": 0.5}.values(), [], map(float, "1"), "pair", "a*b", {"w": 1}, "c0")
weight = table.params(0)["w"]
encoded: list[float] = kcpu.OTSEncoder(prior=0.1).fit_transform(np.array([7, 7]), targets=[1.0, 0.0])
planner = kcpu.BatchScheduler(cuda_dll_path=None)
kinds, features, ops, interactions, ts_params, arity, count = planner.create_batches([7], [[0, 1]], [[1, 2]], [[9]])[0]
templates: list[tuple[int, list[int]]] = planner.create_template_batches([[1]], template_ids=[4])
window, pairs = kcpu.CacheAwareScheduler(arity=3, n_features=5, ops=range(2)).generate_batches()[0]
report: str = kcpu.DataQualityAnalyzer(categorical_max=10).full_report(np.ones((2, 3)))
has_missing, missing, complete_rows, *_, rows_missing = kcpu.DataQualityAnalyzer().analyze_missing([[1.0]])
feature_a, feature_b, op_a, op_b, interact_type = kcpu.SmartScheduler(3, 2, 1).generate_batch(batch_size=5)
version: str = kcpu.__version__
"""

MISUSES = {
    "keyword for a positional-only argument": "kc.NativeVectorBuffer(values=[1.0])",
    "assignment to a read-only property": "X.n_samples = 3",
    "call of a property": "X.n_features()",
    "matrix buffer where a sequence is read": "kc.interaction_matrix(X, [[0]])",
    "nested list where a matrix buffer is read": "kc.score_combos_buffer([[1.0]], y, [[0]])",
    "metric id member instead of an int": "kc.score_combos_buffer(X, y, [[0]], metric_ids=[kc.Pearson])",
    "float for an int": "X.row(0.5)",
    "str elements for floats": "kc.NativeVectorBuffer(['a'])",
    "missing required argument": "table.append([1], [], [], [], [], [], 'f', 'e', None)",
    "float seed": "kcpu.OTSEncoder(seed=1.5)",
    "accessor used as an attribute": "kcpu.BatchScheduler().max_blocks + 1",
    "None where it is not the default": "kcpu.CacheAwareScheduler(5, window_size=None)",
    "too many arguments": "kcpu.SmartScheduler(1, 2, 3, 4)",
    "flat data where features are read": "kcpu.DataQualityAnalyzer().analyze_nan_inf([1.0, 2.0])",
    "wrong result type": "count_seen: str = kcpu.SmartScheduler(3, 2, 1).count_seen()",
    "subclass of a final class": "class Mine(kcpu.OTSEncoder): ...",
}


@pytest.mark.parametrize("name", MODULES)
def test_stubs_are_installed_once_as_a_stub_only_package(name):
    installed = Path(MODULES[name].__file__).parent
    if installed.name != "site-packages":
        pytest.skip("the modules come from a build tree, not an installation")
    assert (installed / f"{name}-stubs" / "__init__.pyi").read_text() == (STUBS / f"{name}.pyi").read_text()
    assert (installed / f"{name}-stubs" / "py.typed").exists()
    assert not (installed / f"{name}.pyi").exists()


def test_the_korvan_package_is_typed():
    import korvan

    assert (Path(korvan.__file__).parent / "py.typed").exists()


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Line number to error text for the snippet of correct and incorrect uses."""
    pytest.importorskip("mypy", reason="mypy is not installed")
    directory = tmp_path_factory.mktemp("typing")
    source = CORRECT_USE + "".join(f"{line}\n" for line in MISUSES.values())
    (directory / "uses.py").write_text(source)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version=3.11", "--no-error-summary",
         f"--cache-dir={directory / 'cache'}", "uses.py"],
        cwd=directory, env={k: v for k, v in os.environ.items() if k != "MYPYPATH"}, capture_output=True, text=True,
    )
    assert run.returncode == 1, run.stdout + run.stderr  # 1: errors found, as the misuses must give
    errors: dict[int, str] = {}
    for line in run.stdout.splitlines():
        match = re.match(r"uses\.py:(\d+): error: (.*)", line)
        assert match or ": note:" in line, run.stdout + run.stderr
        if match:
            errors[int(match[1])] = match[2]
    return errors


def test_type_checker_accepts_correct_use(mypy_errors):
    correct_lines = range(1, CORRECT_USE.count("\n") + 1)
    assert {n: e for n, e in mypy_errors.items() if n in correct_lines} == {}


@pytest.mark.parametrize("case", MISUSES)
def test_type_checker_refuses_misuse(mypy_errors, case):
    line = CORRECT_USE.count("\n") + 1 + list(MISUSES).index(case)
    assert line in mypy_errors, case
