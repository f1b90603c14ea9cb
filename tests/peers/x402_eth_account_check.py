"""Checks x402 signatures made by the C++ payer with eth-account.

Reads a JSON list of cases (written by the GoogleTest X402.PeerCheckWithEthAccount):
each holds a test key, the payer's address, the EIP-712 domain and
TransferWithAuthorization message, the digest the payer signed and its
signature. Exits 0 when eth-account agrees on every case, 1 otherwise.
"""

import json
import sys

from eth_account import Account
from eth_account.messages import encode_typed_data
from eth_utils import keccak

TYPES = {
    "EIP712Domain": [
        {"name": "name", "type": "string"},
        {"name": "version", "type": "string"},
        {"name": "chainId", "type": "uint256"},
        {"name": "verifyingContract", "type": "address"},
    ],
    "TransferWithAuthorization": [
        {"name": "from", "type": "address"},
        {"name": "to", "type": "address"},
        {"name": "value", "type": "uint256"},
        {"name": "validAfter", "type": "uint256"},
        {"name": "validBefore", "type": "uint256"},
        {"name": "nonce", "type": "bytes32"},
    ],
}


def check(case):
    problems = []
    key_address = Account.from_key(bytes.fromhex(case["key"])).address
    if key_address != case["address"]:
        problems.append(f"address {case['address']} != {key_address}")

    m = case["message"]
    message = {
        # eth-abi insists on a valid checksum for mixed case; the payer does not.
        "from": m["from"].strip().lower(),
        "to": m["to"].strip().lower(),
        "value": int(m["value"].strip()),
        "validAfter": int(m["validAfter"]),
        "validBefore": int(m["validBefore"]),
        "nonce": bytes.fromhex(m["nonce"][2:]),
    }
    d = case["domain"]
    domain = dict(d, verifyingContract=d["verifyingContract"].lower())
    signable = encode_typed_data(
        full_message={
            "types": TYPES,
            "primaryType": "TransferWithAuthorization",
            "domain": domain,
            "message": message,
        }
    )
    # EIP-191 version 0x01: 0x19 0x01 domain-separator struct-hash.
    digest = "0x" + keccak(b"\x19" + signable.version + signable.header + signable.body).hex()
    if digest != case["digest"]:
        problems.append(f"digest {case['digest']} != {digest}")

    signer = Account.recover_message(signable, signature=bytes.fromhex(case["signature"][2:]))
    if signer != case["address"]:
        problems.append(f"recovered {signer} != {case['address']}")
    return problems


def main(path):
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    failed = 0
    for i, case in enumerate(cases):
        for p in check(case):
            print(f"case {i}: {p}", file=sys.stderr)
            failed += 1
    print(f"{len(cases)} cases checked, {failed} problems")
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
