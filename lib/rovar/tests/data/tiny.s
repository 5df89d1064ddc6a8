# A tiny object for fuzz seeds: code, data, a note and a symbol table.
	.section .note.gnu.build-id,"a",@note
	.long 4
	.long 8
	.long 3
	.asciz "GNU"
	.byte 1,2,3,4,5,6,7,8
	.data
	.globl counter
counter:
	.quad 5
	.text
	.globl _start
	.type _start, @function
_start:
	leaq .Lhere(%rip), %rax
.Lhere:
	ret
	.size _start, .-_start
