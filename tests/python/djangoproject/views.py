from django.http import Http404, HttpResponse, JsonResponse
from django.views.decorators.csrf import csrf_exempt

from djangoproject.notes.models import Note


def render_notes(texts):
    return "\n".join(f"- {text}" for text in texts)


def create_note(text):
    return Note.objects.create(text=text)


@csrf_exempt
def notes(request):
    if request.method == "POST":
        note = create_note(request.POST["text"])
        return JsonResponse({"id": note.pk, "text": note.text}, status=201)
    return HttpResponse(render_notes(Note.objects.values_list("text", flat=True)))


def find_note(pk):
    note = Note.objects.filter(pk=pk).first()
    if note is None:
        raise Http404(f"no note {pk}")
    return note


def note_detail(request, pk):
    return HttpResponse(find_note(pk).text)


def explode(reason):
    raise RuntimeError(reason)


def boom(request):
    explode("boom")


def plain(request):
    return HttpResponse("ok")


def describe(note):
    return note.text


def note_text(request, pk):
    note = Note.objects.get(pk=pk)
    return HttpResponse(describe(note))
