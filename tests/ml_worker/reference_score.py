#!/usr/bin/env python3
"""Scores a feature vector with the worker test PE definition, from its ONNX initializers and
scaler text alone: sigmoid(log(1 + |(x - mean) / scale|) . w + b).

usage: reference_score.py MODEL_BASE < values (one per line, as pe-dump prints them)
"""
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def main(base):
    model = onnx.load(base + ".onnx")
    inits = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    ops = [n.op_type for n in model.graph.node]
    assert ops == ["Abs", "Add", "Log", "MatMul", "Add", "Sigmoid"], ops
    with open(base + ".cfg", "rb") as f:
        numbers = f.read().split()
    n = int(numbers[0])
    mean = np.array([float(v) for v in numbers[1:1 + n]], dtype=np.float32)
    scale = np.array([float(v) for v in numbers[1 + n:1 + 2 * n]], dtype=np.float32)
    scale[scale == 0] = 1
    x = np.array([float(v) for v in sys.stdin.read().split()], dtype=np.float32)
    assert x.size == n, (x.size, n)
    standardised = ((x - mean) / scale).astype(np.float32)
    squashed = np.log(np.abs(standardised) + inits["one"]).astype(np.float32)
    logit = float(squashed @ inits["w"][:, 0]) + float(inits["b"][0])
    print("%.9g" % (1.0 / (1.0 + np.exp(-logit))))


if __name__ == "__main__":
    main(sys.argv[1])
