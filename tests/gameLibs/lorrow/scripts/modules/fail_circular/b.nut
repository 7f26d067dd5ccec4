// imports run inside the importing file, so the chain is the same
import "a.nut"
