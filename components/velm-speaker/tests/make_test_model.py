"""Writes a tiny speaker-embedding model for the extractor's tests.

The graph averages the 80 filter-bank features over time, turns the mean
into a distribution over the bands (softmax) and sums it into 20 groups of
4 bands, so tones of different pitch get near-orthogonal embeddings.

usage: make_test_model.py OUT.onnx [--no-metadata]
"""
import sys

import onnx
from onnx import TensorProto, helper

FEATURES, DIM = 80, 20


def main() -> None:
    out = sys.argv[1]
    with_metadata = "--no-metadata" not in sys.argv[2:]
    pool = [[1.0 if j == i // (FEATURES // DIM) else 0.0 for j in range(DIM)] for i in range(FEATURES)]
    weights = helper.make_tensor("pool", TensorProto.FLOAT, [FEATURES, DIM], [x for row in pool for x in row])
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("Softmax", ["mean"], ["bands"], axis=-1),
        helper.make_node("MatMul", ["bands", "pool"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes,
        "voiceprint",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["N", "T", FEATURES])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["N", DIM])],
        [weights],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    if with_metadata:
        for key, value in {
            "framework": "wespeaker",
            "sample_rate": "16000",
            "output_dim": str(DIM),
            "normalize_samples": "1",
            "language": "English",
        }.items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == "__main__":
    main()
