module du-ze-reraror/tools/peers/sniffer

go 1.19
