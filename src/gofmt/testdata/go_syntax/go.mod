module gosyntax

go 1.19
