#!/usr/bin/env python3
"""The categories bench/ingest/profile.py gives perf's call chains: a few
chains as perf script prints them (leaf first, pvm_irq_enable where this
VM puts it)."""

import importlib.util
import os
import unittest

spec = importlib.util.spec_from_file_location(
    "ingest_profile", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "profile.py"))
profile = importlib.util.module_from_spec(spec)
spec.loader.exec_module(profile)

K = "[kernel.kallsyms]"
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"
SERVER = "/build/server/ravlend"
IRQ = [("pvm_irq_enable", K), ("__raw_callee_save_pvm_irq_enable", K)]
ENTRY = [("do_syscall_64", K), ("entry_SYSCALL_64_after_hwframe", K)]
# The server's own symbols, as object_index finds them in its build tree.
OBJECTS = {"_ZN12json_skimmer6stringEP9json_span": "json",
           "rvldb_sync": "rvldb"}

CASES = [
    # (what, chain, category, key)
    ("a rename under ext4, time soaked by the interrupt enable",
     IRQ + [("_raw_spin_unlock_irq", K), ("__ext4_find_entry", K),
            ("ext4_rename", K), ("vfs_rename", K), ("do_renameat2", K),
            ("__x64_sys_renameat2", K)] + ENTRY + [("renameat2", LIBC)],
     "fmeta", "renameat2: __ext4_find_entry"),
    ("a tcp receive in the softirq of a file write",
     IRQ + [("sock_def_readable", K), ("tcp_v4_rcv", K),
            ("__netif_receive_skb_one_core", K), ("process_backlog", K),
            ("net_rx_action", K), ("__do_softirq", K), ("irq_exit_rcu", K),
            ("ext4_buffered_write_iter", K), ("ksys_pwrite64", K)] + ENTRY,
     "net", "softirq: sock_def_readable"),
    ("a write to an eventfd: a hand-off",
     IRQ + [("_raw_spin_unlock_irq", K), ("eventfd_write", K),
            ("vfs_write", K), ("ksys_write", K)] + ENTRY,
     "sched", "write: eventfd_write"),
    ("a writev to a socket from a handler without a sys frame",
     [("_copy_from_iter", K), ("tcp_sendmsg_locked", K), ("sock_write_iter", K),
      ("vfs_writev", K), ("do_writev", K)] + ENTRY,
     "net", "writev: _copy_from_iter"),
    ("a context switch in epoll_wait",
     IRQ + [("finish_task_switch", K), ("__schedule", K), ("schedule", K),
            ("ep_poll", K), ("__x64_sys_epoll_wait", K)] + ENTRY,
     "sched", "epoll_wait: finish_task_switch"),
    ("fdatasync waiting for the journal",
     IRQ + [("finish_task_switch", K), ("__schedule", K),
            ("jbd2_log_wait_commit", K), ("ext4_sync_file", K),
            ("__x64_sys_fdatasync", K)] + ENTRY,
     "flush", "fdatasync: finish_task_switch"),
    ("the return from a system call",
     IRQ + [("syscall_exit_to_user_mode", K)] + ENTRY,
     "entry", "entry/exit: syscall_exit_to_user_mode"),
    ("a sample on libc's wrapper where the kernel returned",
     [("__GI___libc_write", LIBC)], "entry", "return to user: write"),
    ("the close of a socket", [("tcp_close", K), ("inet_release", K),
                               ("sock_close", K), ("__fput", K),
                               ("__x64_sys_close", K)] + ENTRY,
     "net", "close: tcp_close"),
    ("a timer interrupt of user space",
     IRQ + [("irqentry_exit_to_user_mode", K),
            ("asm_sysvec_apic_timer_interrupt", K), ("walk_stack", SERVER)],
     "kother", "interrupt: in walk_stack"),
    ("a page fault of user space",
     [("clear_page_erms", K), ("handle_mm_fault", K), ("exc_page_fault", K),
      ("asm_exc_page_fault", K), ("memset", LIBC)], "fault", "clear_page_erms"),
    ("malloc", [("_int_malloc", LIBC), ("malloc", LIBC)], "alloc", "_int_malloc"),
    ("free through its versioned name", [("cfree@GLIBC_2.2.5", LIBC)],
     "alloc", "cfree"),
    ("json-c", [("json_tokener_parse_ex", "/usr/lib/libjson-c.so.5")],
     "json", "json_tokener_parse_ex"),
    ("ravlend's skimmer, by its object file",
     [("_ZN12json_skimmer6stringEP9json_span", SERVER)], "json",
     "_ZN12json_skimmer6stringEP9json_span"),
    ("a cold clone of the column database", [("rvldb_sync.cold", SERVER)],
     "rvldb", "rvldb_sync"),
    ("nginx's header parser", [("ngx_http_parse_header_line", "/usr/sbin/nginx")],
     "http", "ngx_http_parse_header_line"),
    ("an unknown symbol", [("mystery_function", SERVER)], "user",
     "mystery_function"),
    ("an unresolved address", [("[unknown]", "[unknown]")], "user",
     "[unknown] ([unknown])"),
]


class Categories(unittest.TestCase):
    def test_chains(self):
        for what, chain, category, key in CASES:
            with self.subTest(what):
                self.assertEqual(profile.classify(chain, OBJECTS), (category, key))

    def test_every_category_is_named(self):
        named = {c for c, _ in profile.CATEGORIES}
        self.assertTrue({c for _, _, c, _ in CASES} <= named)
        self.assertTrue(set(profile.SYSCALLS) <= named)


if __name__ == "__main__":
    unittest.main()
