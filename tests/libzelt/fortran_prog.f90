! A Fortran program instrumented with libzelt through its Fortran entry points: process- and
! thread-context sections, an explicit parent, and the 8-byte forms.
program fprog
  implicit none
  integer, external :: f_korv_error
  integer :: id, line, par, i
  integer(8) :: id8, line8
  real(8) :: s

  id = 0
  call f_korvinit(id, 'fprog')
  call f_korv_start(1, 5, 'src/fprog.f90', 'fortran outer')
  call f_korv_tstart(2, 7, 'src/fprog.f90', 'thread part')
  s = 0
  do i = 1, 2000000
    s = s + sqrt(real(i, 8))
  end do
  call f_korv_tstop(2, 8)
  id8 = 3
  line8 = 9
  call f_korv_start_i8(id8, line8, 'src/fprog.f90', 'eight byte')
  call f_korv_stop_i8(id8, 10_8)
  id = 4
  par = 1
  line = 11
  call f_korv_startx(id, par, line, 'src/fprog.f90', 'explicit child')
  call f_korv_stop(id, 12)
  call f_korv_stop(1, 13)
  call f_korv_terminate(0)
  if (s < 0) print *, s
  if (f_korv_error() /= 0) stop 3
end program fprog
