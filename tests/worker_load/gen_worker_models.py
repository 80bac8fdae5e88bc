#!/usr/bin/env python3
"""Writes small definitions for running the whole worker: pe.onnx/pe.cfg and script.onnx/script.cfg.

The PE model squashes each standardised feature with log(1 + |x|) before a fixed linear layer and
a sigmoid, so that real files of different kinds get different scores well inside (0, 1) instead
of saturating. Its scaler only centres a few features. The script model reads the one-hot text
matrix (alphabet rows plus the upper-case row, 4096 columns) and gives two outputs; the second is
the score.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURES = 2319
COLUMNS = 4096
ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789 ()[]{};=.,:'\"$-+*/\\<>_&|!?%#@"


def model(nodes, inputs, outputs, inits, name):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="ostrik-demo")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def batch_input(name, shape):
    v = helper.make_tensor_value_info(name, TensorProto.FLOAT, [None] + shape)
    v.type.tensor_type.shape.dim[0].dim_param = ""
    return v


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(20261216)

    w = (rng.standard_normal((FEATURES, 1)) * 0.02).astype(np.float32)
    b = np.array([-0.5], dtype=np.float32)
    nodes = [
        helper.make_node("Abs", ["features"], ["magnitude"]),
        helper.make_node("Add", ["magnitude", "one"], ["shifted"]),
        helper.make_node("Log", ["shifted"], ["squashed"]),
        helper.make_node("MatMul", ["squashed", "w"], ["logits"]),
        helper.make_node("Add", ["logits", "b"], ["sum"]),
        helper.make_node("Sigmoid", ["sum"], ["score"]),
    ]
    inits = [numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one"),
             numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    out_pe = helper.make_tensor_value_info("score", TensorProto.FLOAT, [None, 1])
    with open(os.path.join(out, "pe.onnx"), "wb") as f:
        f.write(model(nodes, [batch_input("features", [FEATURES])], [out_pe], inits, "pe").SerializeToString())
    means = np.zeros(FEATURES, dtype=np.float32)
    means[:16] = (rng.random(16) * 2.0).astype(np.float32)
    scales = np.ones(FEATURES, dtype=np.float32)
    with open(os.path.join(out, "pe.cfg"), "wb") as f:
        lines = [str(FEATURES)] + ["%.9g" % v for v in means] + ["%.9g" % v for v in scales]
        f.write(("\r\n".join(lines) + "\r\n").encode("ascii"))

    rows = len(ALPHABET) + 1
    v = (rng.standard_normal((COLUMNS, 1)) * 0.05).astype(np.float32)
    u = (rng.standard_normal((rows, 2)) * 0.5).astype(np.float32)
    nodes = [
        helper.make_node("MatMul", ["text", "v"], ["per_row"]),
        helper.make_node("Reshape", ["per_row", "row_shape"], ["row_sums"]),
        helper.make_node("MatMul", ["row_sums", "u"], ["logits"]),
        helper.make_node("Add", ["logits", "b"], ["sum"]),
        helper.make_node("Sigmoid", ["sum"], ["probabilities"]),
    ]
    inits = [numpy_helper.from_array(v, "v"), numpy_helper.from_array(u, "u"),
             numpy_helper.from_array(np.array([0.25, -0.25], dtype=np.float32), "b"),
             numpy_helper.from_array(np.array([-1, rows], dtype=np.int64), "row_shape")]
    out_script = helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [None, 2])
    with open(os.path.join(out, "script.onnx"), "wb") as f:
        f.write(model(nodes, [batch_input("text", [rows, COLUMNS])], [out_script], inits, "script")
                .SerializeToString())
    with open(os.path.join(out, "script.cfg"), "wb") as f:
        f.write("".join("%d\r\n" % ord(c) for c in ALPHABET).encode("ascii"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
