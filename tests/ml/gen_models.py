#!/usr/bin/env python3
"""Writes the test definitions of the model holders into one folder.

static.*   2319 standardised features through fixed weights and a sigmoid, with its scaler.
script.*   the one-hot text matrix through fixed weights; output [1, 2], the second is the score.
script_wide.onnx  the same score from a flat input longer than the matrix (by a row and 5 values);
           the values past the matrix push the score to 1 unless they are all zero.
Others     models whose shapes or types do not fit, one that fails while running, and files
           that are no model at all.
The weights and the scaler are also written raw (*.bin) so the tests can compute each score
on their own.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURES = 2319
COLUMNS = 4096
OPSET = 13
ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789 ()[]{};=.,:'\"$-+*/\\<>_&|!?%#@"


def save(model, path):
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def make_model(nodes, inputs, outputs, initializers, name):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="ostrik-tests")
    model.ir_version = 8
    return model


def linear_sigmoid(input_info, output_info, weights, bias, pre_nodes=(), flat_name=None):
    """input -> [pre_nodes] -> MatMul(weights) + bias -> Sigmoid -> output."""
    source = flat_name or input_info.name
    nodes = list(pre_nodes) + [
        helper.make_node("MatMul", [source, "w"], ["logits"]),
        helper.make_node("Add", ["logits", "b"], ["sum"]),
        helper.make_node("Sigmoid", ["sum"], [output_info.name]),
    ]
    inits = [numpy_helper.from_array(weights, "w"), numpy_helper.from_array(bias, "b")]
    return nodes, inits


def write_text(path, text):
    with open(path, "wb") as f:
        f.write(text.encode("ascii"))


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(20260105)

    # Static model and its scaler.
    w = (rng.standard_normal((FEATURES, 1)) * 0.05).astype(np.float32)
    b = np.array([0.125], dtype=np.float32)
    means = (rng.standard_normal(FEATURES) * 3.0).astype(np.float32)
    scales = (rng.random(FEATURES) * 4.0 + 0.25).astype(np.float32)
    scales[::97] = 0.0  # a zero scale is read as 1
    x = helper.make_tensor_value_info("features", TensorProto.FLOAT, [None, FEATURES])
    x.type.tensor_type.shape.dim[0].dim_param = ""  # declared as -1
    y = helper.make_tensor_value_info("score", TensorProto.FLOAT, [None, 1])
    nodes, inits = linear_sigmoid(x, y, w, b)
    save(make_model(nodes, [x], [y], inits, "static"), os.path.join(out, "static.onnx"))
    cfg = [str(FEATURES)] + ["%.9g" % v for v in means] + ["%.9g" % v for v in scales]
    write_text(os.path.join(out, "static.cfg"), "\r\n".join(cfg) + "\r\n")
    effective = np.where(scales == 0.0, np.float32(1.0), scales).astype(np.float32)
    np.concatenate([w[:, 0], b]).astype("<f4").tofile(os.path.join(out, "static_weights.bin"))
    np.concatenate([means, effective]).astype("<f4").tofile(os.path.join(out, "static_scaler.bin"))

    # The same model with 20 zero bytes after it.
    with open(os.path.join(out, "static.onnx"), "rb") as f:
        model_bytes = f.read()
    with open(os.path.join(out, "trailing.onnx"), "wb") as f:
        f.write(model_bytes + b"\0" * 20)
    with open(os.path.join(out, "truncated.onnx"), "wb") as f:
        f.write(model_bytes[: len(model_bytes) // 2])
    with open(os.path.join(out, "garbage.onnx"), "wb") as f:
        f.write(bytes(rng.integers(1, 256, 4096, dtype=np.uint8)))
    open(os.path.join(out, "empty.onnx"), "wb").close()

    # Models whose first input or output does not fit a holder.
    def simple(name, in_type, in_shape, out_type=TensorProto.FLOAT):
        """input -> sum over its last axis -> output [1, 1] (the input itself when it is a scalar)."""
        xi = helper.make_tensor_value_info("x", in_type, in_shape)
        src = "x"
        nodes = []
        if in_type != TensorProto.FLOAT:
            nodes.append(helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT))
            src = "xf"
        inits = []
        if in_shape:
            nodes.append(helper.make_node("ReduceSum", [src, "axes"], ["s"], keepdims=1))
            inits.append(numpy_helper.from_array(np.array([-1], dtype=np.int64), "axes"))
            out_shape = [1, 1]
        else:
            nodes.append(helper.make_node("Identity", [src], ["s"]))
            out_shape = []
        nodes.append(helper.make_node("Cast", ["s"], ["y"], to=out_type))
        yo = helper.make_tensor_value_info("y", out_type, out_shape)
        save(make_model(nodes, [xi], [yo], inits, name), os.path.join(out, name + ".onnx"))

    simple("narrow", TensorProto.FLOAT, [1, 100])
    simple("int64_input", TensorProto.INT64, [1, FEATURES])
    simple("symbolic_width", TensorProto.FLOAT, [1, "width"])
    simple("scalar_input", TensorProto.FLOAT, [])
    simple("double_output", TensorProto.FLOAT, [1, FEATURES], TensorProto.DOUBLE)

    # Fails while running: feature 0 indexes a table of four values.
    xi = helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, FEATURES])
    yo = helper.make_tensor_value_info("score", TensorProto.FLOAT, [1, 1])
    nodes = [
        helper.make_node("Slice", ["features", "starts", "ends", "axes"], ["first"]),
        helper.make_node("Cast", ["first"], ["index"], to=TensorProto.INT64),
        helper.make_node("Gather", ["table", "index"], ["score"], axis=0),
    ]
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
        numpy_helper.from_array(np.array([0.25, 0.5, 0.75, 1.0], dtype=np.float32), "table"),
    ]
    save(make_model(nodes, [xi], [yo], inits, "lookup"), os.path.join(out, "lookup.onnx"))
    # The same with scores that are no finite number: NaN, +inf, -inf, then 0.25.
    inits[3] = numpy_helper.from_array(np.array([np.nan, np.inf, -np.inf, 0.25], dtype=np.float32), "table")
    save(make_model(nodes, [xi], [yo], inits, "nonfinite"), os.path.join(out, "nonfinite.onnx"))

    # Script model: one-hot rows of the alphabet plus the upper-case row, through a weight of
    # rank one per output (row weights times column weights) to keep the definition small.
    k = len(ALPHABET)
    rows = k + 1
    column_weights = (rng.standard_normal((COLUMNS, 1)) * 0.05).astype(np.float32)
    row_weights = (rng.standard_normal((rows, 2)) * 0.5).astype(np.float32)
    bs = np.array([0.5, -0.25], dtype=np.float32)
    xs = helper.make_tensor_value_info("text", TensorProto.FLOAT, [None, rows, COLUMNS])
    xs.type.tensor_type.shape.dim[0].dim_param = ""
    ys = helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [None, 2])
    nodes = [
        helper.make_node("MatMul", ["text", "v"], ["per_row"]),  # [1, rows, 1]
        helper.make_node("Reshape", ["per_row", "row_shape"], ["row_sums"]),  # [1, rows]
        helper.make_node("MatMul", ["row_sums", "u"], ["logits"]),  # [1, 2]
        helper.make_node("Add", ["logits", "b"], ["sum"]),
        helper.make_node("Sigmoid", ["sum"], ["probabilities"]),
    ]
    inits = [
        numpy_helper.from_array(column_weights, "v"),
        numpy_helper.from_array(row_weights, "u"),
        numpy_helper.from_array(bs, "b"),
        numpy_helper.from_array(np.array([-1, rows], dtype=np.int64), "row_shape"),
    ]
    save(make_model(nodes, [xs], [ys], inits, "script"), os.path.join(out, "script.onnx"))
    write_text(os.path.join(out, "script.cfg"), "".join("%d\r\n" % ord(c) for c in ALPHABET))
    np.concatenate([column_weights[:, 0], row_weights.reshape(-1), bs]).astype("<f4").tofile(
        os.path.join(out, "script_weights.bin"))

    # The same script model behind a flat input of the matrix and 4101 values more.
    extra = COLUMNS + 5
    xw = helper.make_tensor_value_info("text", TensorProto.FLOAT, [1, rows * COLUMNS + extra])
    nodes = [
        helper.make_node("Slice", ["text", "zero", "matrix_end", "one_axis"], ["matrix_flat"]),
        helper.make_node("Reshape", ["matrix_flat", "matrix_shape"], ["matrix"]),
        helper.make_node("MatMul", ["matrix", "v"], ["per_row"]),
        helper.make_node("Reshape", ["per_row", "row_shape"], ["row_sums"]),
        helper.make_node("MatMul", ["row_sums", "u"], ["logits"]),
        helper.make_node("Slice", ["text", "matrix_end", "input_end", "one_axis"], ["tail"]),
        helper.make_node("ReduceSum", ["tail"], ["tail_sum"], keepdims=1),  # [1, 1]
        helper.make_node("Mul", ["tail_sum", "push"], ["pushed"]),
        helper.make_node("Add", ["logits", "pushed"], ["pushed_logits"]),
        helper.make_node("Add", ["pushed_logits", "b"], ["sum"]),
        helper.make_node("Sigmoid", ["sum"], ["probabilities"]),
    ]
    inits = [
        numpy_helper.from_array(column_weights, "v"),
        numpy_helper.from_array(row_weights, "u"),
        numpy_helper.from_array(bs, "b"),
        numpy_helper.from_array(np.array([-1, rows], dtype=np.int64), "row_shape"),
        numpy_helper.from_array(np.array([1, rows, COLUMNS], dtype=np.int64), "matrix_shape"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([rows * COLUMNS], dtype=np.int64), "matrix_end"),
        numpy_helper.from_array(np.array([rows * COLUMNS + extra], dtype=np.int64), "input_end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_axis"),
        numpy_helper.from_array(np.array([1000.0], dtype=np.float32), "push"),
    ]
    ys = helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 2])
    save(make_model(nodes, [xw], [ys], inits, "script_wide"), os.path.join(out, "script_wide.onnx"))

    # Script models that do not fit the alphabet: one row short, and a single output value.
    xs = helper.make_tensor_value_info("text", TensorProto.FLOAT, [1, k, COLUMNS])
    ys = helper.make_tensor_value_info("p", TensorProto.FLOAT, [1, 2])
    # A sum over the rows, then the first two columns.
    nodes = [
        helper.make_node("ReduceSum", ["text", "axes"], ["summed"], keepdims=0),
        helper.make_node("Slice", ["summed", "s0", "s1", "s2"], ["p"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "s0"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "s1"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "s2"),
    ]
    save(make_model(nodes, [xs], [ys], inits, "script_short"), os.path.join(out, "script_short.onnx"))
    xs = helper.make_tensor_value_info("text", TensorProto.FLOAT, [1, rows, COLUMNS])
    ys = helper.make_tensor_value_info("p", TensorProto.FLOAT, [1, 1])
    inits[2] = numpy_helper.from_array(np.array([1], dtype=np.int64), "s1")
    save(make_model(nodes, [xs], [ys], inits, "script_one_output"), os.path.join(out, "script_one_output.onnx"))

    with open(os.path.join(out, "alphabet.txt"), "wb") as f:
        f.write(ALPHABET.encode("ascii"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
