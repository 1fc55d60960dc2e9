PGEOMETRY V5
NPoints 3 NPrims 1
NPointGroups 0 NPrimGroups 0
NPointAttrib 2 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0
PointAttrib
Cd 3 float 1 1 1
life 2 float 0 -1
0 0 0 1 (1	0.5	0.25	3 +4)
-1.5e2 2E-1 .5 1 ( 0 0 0 1 2 )
1 2 3 0.5 (0 0 0 -0 0)
Run 1 Part
 3 0 1 2
beginExtra
endExtra
