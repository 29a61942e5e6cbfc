// Stack probe for the Microsoft x64 ABI. The compiler calls __chkstk before reserving a frame
// larger than a page, with the frame size in RAX; it touches each page of the new frame, from the
// top down, so that a guard page is never skipped. RSP itself is adjusted by the caller.
extern "C" __attribute__((naked)) void __chkstk() {
  asm volatile(
      "pushq %rcx\n\t"
      "pushq %rax\n\t"
      "leaq 24(%rsp), %rcx\n\t"  // the caller's RSP before its call
      "cmpq $0x1000, %rax\n\t"
      "jb 2f\n"
      "1:\n\t"
      "subq $0x1000, %rcx\n\t"
      "orq $0, (%rcx)\n\t"
      "subq $0x1000, %rax\n\t"
      "cmpq $0x1000, %rax\n\t"
      "ja 1b\n"
      "2:\n\t"
      "subq %rax, %rcx\n\t"
      "orq $0, (%rcx)\n\t"
      "popq %rax\n\t"
      "popq %rcx\n\t"
      "ret");
}
