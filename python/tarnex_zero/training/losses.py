"""Batches of the window as tensors, and the losses: policy and value cross-entropy, with the
training-only ownership and score heads."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..base.optional import required
from ..networks.features import legal_cells, unpack
from .window import Window

__all__ = ["Batches", "batch_tensors", "Aux", "AuxWeights", "losses", "permutation"]


def permutation(seed: int, epoch: int, size: int) -> np.ndarray:
    return np.random.default_rng([seed, epoch]).permutation(size)


class Batches:
    """Step s takes samples [s*B, (s+1)*B) of an endless sequence of shuffled passes over the
    training rows; pass e is a permutation drawn from (seed, e), so a continued run sees the
    same batches."""

    def __init__(self, size: int, batch: int, seed: int):
        self.size, self.batch, self.seed = size, batch, seed
        self._epoch, self._perm = -1, None

    def indices(self, step: int) -> np.ndarray:
        out = np.empty(self.batch, dtype=np.int64)
        start = step * self.batch
        filled = 0
        while filled < self.batch:
            epoch, offset = divmod(start + filled, self.size)
            if epoch != self._epoch:
                self._epoch, self._perm = epoch, permutation(self.seed, epoch, self.size)
            take = min(self.batch - filled, self.size - offset)
            out[filled:filled + take] = self._perm[offset:offset + take]
            filled += take
        return out


def batch_tensors(window: Window, rows: np.ndarray, torch, device):
    planes = unpack(window.planes[rows], window.input_format)
    policies = window.policies[rows].astype(np.float32)
    return (
        torch.from_numpy(planes).to(device),
        torch.from_numpy(policies).to(device),
        torch.from_numpy(window.policy_valid[rows]).to(device),
        torch.from_numpy(window.values[rows]).to(device),
        Aux(torch.from_numpy(window.scores[rows]).to(device),
            torch.from_numpy(window.ownership[window.ownership_row[rows]].astype(np.int64)).to(device)),
    )


@dataclass
class Aux:
    """Targets of the training-only heads for one batch: scores (B, 4) in tens of squares, mover
    first; ownership (B, 400) int64 classes of the final board in the mover's frame."""

    scores: object
    ownership: object


@dataclass
class AuxWeights:
    """Weights of the training-only losses (a network without those heads ignores them)."""

    ownership: float = 0.5
    score: float = 0.1


def losses(model, planes, policies, valid, values, value_weight: float = 1.0, aux: Aux | None = None,
           aux_weights: AuxWeights | None = None, bfloat16: bool = False):
    """(loss, metrics dict of Python floats) for one batch in the mover's frame.

    ``policies`` are visit fractions by cell (zero off the legal cells), ``valid``
    marks rows that have visits, ``values`` the payoffs in mover-first order.
    With ``aux`` targets and a network that has the ownership and score heads,
    their losses (cross-entropy per cell, averaged over the board; Huber on the
    scores) are added with ``aux_weights``. With ``bfloat16`` the network runs under autocast
    (its convolutions and linear layers in bfloat16 on the CPU), its outputs taken back to float32
    for the losses.
    """
    torch = required("torch", "training")
    F = torch.nn.functional
    with_aux = aux is not None and getattr(model, "has_aux", False)
    with torch.autocast(planes.device.type, dtype=torch.bfloat16, enabled=bfloat16):
        if with_aux:
            outputs = model.forward_aux(planes)
        else:
            outputs = model(planes)
    if bfloat16:
        outputs = tuple(output.float() for output in outputs)
    if with_aux:
        logits, value_logits, ownership_logits, score_out = outputs
    else:
        logits, value_logits = outputs
    legal = legal_cells(planes) > 0.5
    log_policy = F.log_softmax(logits.masked_fill(~legal, -1e9), dim=1)
    target = policies / policies.sum(dim=1, keepdim=True).clamp_min(1e-12)
    weight = valid.to(logits.dtype)
    rows = weight.sum().clamp_min(1.0)
    policy_loss = -((target * log_policy).sum(dim=1) * weight).sum() / rows
    log_value = F.log_softmax(value_logits, dim=1)
    value_loss = -(values * log_value).sum(dim=1).mean()
    loss = policy_loss + value_weight * value_loss
    extra = {}
    if with_aux:
        weights = aux_weights or AuxWeights()
        ownership_loss = F.cross_entropy(ownership_logits, aux.ownership)
        score_loss = F.smooth_l1_loss(score_out, aux.scores)
        loss = loss + weights.ownership * ownership_loss + weights.score * score_loss
        extra = {"ownership_loss": float(ownership_loss.detach()), "score_loss": float(score_loss.detach())}
    with torch.no_grad():
        hit = (log_policy.argmax(dim=1) == target.argmax(dim=1)).to(logits.dtype)
        accuracy = (hit * weight).sum() / rows
        value_error = 0.5 * (log_value.exp() - values).abs().sum(dim=1).mean()
        entropy = -(torch.where(target > 0, target * target.clamp_min(1e-12).log(), 0.0).sum(1) * weight).sum() / rows
    metrics = {
        "loss": float(loss.detach()), "policy_loss": float(policy_loss.detach()),
        "value_loss": float(value_loss.detach()),
        "policy_accuracy": float(accuracy), "value_error": float(value_error),
        "policy_target_entropy": float(entropy),
        **extra,
    }
    return loss, metrics
